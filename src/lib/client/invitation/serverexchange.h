// Server-mediated invitation exchange: the requests that publish, fetch and
// answer an invitation on a message server, and the sealed step-3 and step-4
// messages sent to the contact's pull servers. Works on the identity it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

Result<vesklib::ToServerMessage> BuildToServerMessageInvitationStep1(const Server& server,
                                                                    const vesklib::InvitationInitPayload& initPayload,
                                                                    const std::string& password, int64_t timeout,
                                                                    int64_t shortCodeLen);
vesklib::ToServerMessage BuildToServerMessageInvitationRequest(const Server& server, const std::string& shortcode,
                                                               const std::string& password);
Result<vesklib::ToServerMessage> BuildToServerMessageInvitationAnswer(const Server& server,
                                                                     const vesklib::PackedUserMessage& invitationAnswer,
                                                                     const std::string& myPublicKeyForThatPeer,
                                                                     const std::string& invitationId, int64_t timeout);
vesklib::ToServerMessage BuildToServerMessageInvitationAnswerRequest(const Server& server,
                                                                     const std::string& invitationId);

// "vesk://" + uid with its first "://" written "//" + "?" + short code.
std::string InvitationLink(const std::string& serverUid, const std::string& shortcode);

}  // namespace vesk::client

namespace vesk::client {
class Identity;
struct Context;
}  // namespace vesk::client

namespace vesk::client::invitation {

// No octets (and no error) for an unknown or already completed invitation.
Result<std::optional<Bytes>> Step1Post(Identity& id, const std::string& invitationId, const std::string& invitationServerUid,
                                       int64_t timeOut, int64_t urlLen, const std::string& password);
Result<vesklib::Invitation> Step1ReadResponse(Identity& id, const std::string& invitationServerUid, const Bytes& invitationResponse);
Result<Bytes> Step2Fetch(Identity& id, const std::string& invitationUrl, const std::string& serverPublicKey,
                         const std::string& invitationPassword);
Result<vesklib::InvitationInitPayload> Step2ReadResponse(Identity& id, const Bytes& invitationData,
                                                         const std::string& invitationServerUid);
Result<Bytes> Step2PostAnswer(Identity& id, const std::string& invitationId, const vesklib::PackedUserMessage& packedMsg,
                              const std::string& invitationServerUid, int64_t timeout);
Result<vesklib::Invitation> Step2PostAnswerReadResponse(Identity& id, const Bytes& invitationData,
                                                        const std::string& invitationServerUid);
// One sealed request per usable pull server of the contact, in list order.
Result<std::vector<Bytes>> Step3PostCard(Identity& id, const std::string& invitationId);
Result<std::vector<Bytes>> Step4PostConfirmation(const Context& ctx, const std::string& invitationId);

}  // namespace vesk::client::invitation
