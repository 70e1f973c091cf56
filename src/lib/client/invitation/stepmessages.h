// Invitation step messages: the user messages that carry steps 2, 3 and 4 of
// the handshake, their two special openers, and the four step operations that
// turn each step into octets for the other side (working on the identity
// they are given, saving it after each step). Single-threaded, like the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/client/peer.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

Result<vesklib::UserMessage> BuildInvitationStep2Message(const Peer& peer, const vesklib::ContactCard& myContactCard);
Result<vesklib::UserMessage> BuildInvitationStep3Message(const Peer& peer, const vesklib::ContactCard& myContactCard);
vesklib::UserMessage BuildInvitationStep4Message(const Peer& peer);

// Initiator: opens the invitee's answer with the temporary key, checking the invitee's signature.
Result<vesklib::UserMessage> ProcessInboundStep2UserMessage(const Peer& peer, const vesklib::PackedUserMessage& packed,
                                                            const std::string& inviteePublicKey);
// Invitee: opens the initiator's card without a signature check (its key is inside).
Result<vesklib::UserMessage> ProcessInboundStep3UserMessage(const Peer& peer, const vesklib::PackedUserMessage& packed);

}  // namespace vesk::client

namespace vesk::client {
class Identity;
}  // namespace vesk::client

namespace vesk::client::invitation {

Result<Bytes> Step1InitiatorCreatesInviteeAndTempKey(Identity& id, const std::string& contactName, const std::string& myNickname,
                                                     const std::string& invitationMessage,
                                                     const std::vector<std::string>& serverUids);
Result<Bytes> Step2InviteeCreatesInitiatorAndEncryptedContactCard(Identity& id, const Bytes& payloadBytes,
                                                                  const std::string& nickname,
                                                                  const std::string& myNickname,
                                                                  const std::vector<std::string>& serverUids);
// No octets (and no error) when step 3 of that invitation was already done.
// A card changed after its owner signed it is refused (kDamaged);
// *unsignedCard, when given, tells whether the card came without a signature.
Result<std::optional<Bytes>> Step3InitiatorFinalizesInviteeAndCreatesContactCard(Identity& id, const Bytes& invitationBytes,
                                                                                 bool* unsignedCard = nullptr);
Result<PeerPtr> Step4InviteeFinalizesInitiator(Identity& id, const Bytes& invitationBytes, bool* unsignedCard = nullptr);

}  // namespace vesk::client::invitation
