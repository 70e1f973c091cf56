// The state side of the four-step invitation handshake: the operations of an
// identity that create and complete a contact record on each side, and the
// peer-store queries beside them. None saves the identity file: callers do.
// They run on the command's thread; each store access takes the store's lock.
#pragma once

#include <string>
#include <vector>

#include "lib/client/identity.h"
#include "lib/client/peer.h"
#include "lib/error.h"
#include "messages.pb.h"

namespace vesk::client {

struct Step1Result {
  vesklib::InvitationInitPayload payload;
  PeerPtr peer;
};

struct Step3Result {
  vesklib::ContactCard myCard;
  PeerPtr peer;
};

struct InvitationCheck {
  bool isAnswer = false;
  std::string proposedNick;
  std::string receivedNick;
  std::string invitationMessage;
};

// Initiator: a pending contact with a temporary invitation key pair. A name
// held by a contact whose invitation is complete is refused (kConflict).
Result<Step1Result> InvitationStep1(Identity& id, const std::string& myName, const std::string& contactName,
                                    const std::vector<std::string>& messageServerUids,
                                    const std::string& invitationMessage);
// Invitee: a contact with three fresh key pairs, addressed to the temporary key.
// The same invitation again returns the pending contact of the first answer
// (same keys, same card); once that contact is complete it is refused, as is a
// new contact taking the name of a complete one (kConflict).
Result<PeerPtr> InvitationStep2(Identity& id, const std::string& myName, const std::string& contactName,
                                const std::vector<std::string>& messageServerUids,
                                const vesklib::InvitationInitPayload& payload);
// Initiator: completes the contact from the invitee's card; returns our own
// card. The contact is held (contactlock.h) throughout. The answer that
// completed it, given again, returns the same card; any other is refused.
Result<Step3Result> InvitationStep3(Identity& id, const vesklib::ContactCard& card);
// Invitee: completes the contact from the initiator's card, holding it. The
// confirmation that completed it, given again, changes nothing; any other is refused.
Status InvitationStep4(Identity& id, const vesklib::ContactCard& card);

// Whether the card answers one of our invitations; changes nothing.
InvitationCheck CheckInvitation(PeerStorage& peers, const vesklib::ContactCard& card);
Status FinalizeInvitation(PeerStorage& peers, const vesklib::ContactCard& card);

}  // namespace vesk::client
