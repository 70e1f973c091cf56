/*
 * Builds and opens the messages of an invitation that passes through a message server. The
 * inviting side publishes an init payload, the invited side fetches it by short code and posts a
 * packed answer; the card and the confirmation then travel as user messages through the contact's
 * pull servers. Each posting step returns sealed octets for the caller to deliver, and the
 * matching read function opens the reply. The steps share the identity's peer and server stores,
 * so a server has to be stored before its reply can be read.
 */
#include "lib/client/invitation/serverexchange.h"

#include "lib/client/outgoing.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/peermessages.h"
#include "lib/client/servermessage.h"
#include "lib/invitationinitpayload.h"
#include "lib/schema.h"

namespace vesk::client {

namespace {
// All four requests share this type and differ by their step number. A server record without a
// user key pair gives a request with no sender set.
vesklib::ToServerMessage InvitationRequestBase(const Server& server) {
  vesklib::ToServerMessage m;
  m.set_type("1");
  if (server.UserKp) m.set_from(server.UserKp->Public);
  return m;
}
}  // namespace

Result<vesklib::ToServerMessage> BuildToServerMessageInvitationStep1(const Server& server,
                                                                    const vesklib::InvitationInitPayload& initPayload,
                                                                    const std::string& password, int64_t timeout,
                                                                    int64_t shortCodeLen) {
  // Step2ReadResponse undoes this compression on the invited side.
  auto compact = Compress(initPayload);
  if (!compact) return Fail(compact.error());
  auto m = InvitationRequestBase(server);
  auto* inv = m.mutable_invitation();
  inv->set_step(1);
  inv->set_payload(compact->data(), compact->size());
  inv->set_password(password);
  // Both numbers have to fit in 32 bits, as the casts do not preserve a larger value.
  inv->set_timeout(static_cast<int32_t>(timeout));
  inv->set_shortcode_len(static_cast<int32_t>(shortCodeLen));
  return m;
}

vesklib::ToServerMessage BuildToServerMessageInvitationRequest(const Server& server, const std::string& shortcode,
                                                               const std::string& password) {
  auto m = InvitationRequestBase(server);
  auto* inv = m.mutable_invitation();
  inv->set_step(2);
  inv->set_shortcode(shortcode);
  inv->set_password(password);
  return m;
}

Result<vesklib::ToServerMessage> BuildToServerMessageInvitationAnswer(const Server& server,
                                                                     const vesklib::PackedUserMessage& invitationAnswer,
                                                                     const std::string& myPublicKeyForThatPeer,
                                                                     const std::string& invitationId, int64_t) {
  auto enc = Encode(invitationAnswer);
  if (!enc) return Fail(enc.error());
  auto m = InvitationRequestBase(server);
  auto* inv = m.mutable_invitation();
  inv->set_step(3);
  inv->set_payload(enc->data(), enc->size());
  inv->set_uuid(invitationId);
  // Two keys travel in this request: the outer sender is the user's key on this server, while this
  // one is the key meant for the contact.
  inv->set_from(myPublicKeyForThatPeer);
  return m;
}

// Names the invitation by its id, where step 2 uses the short code and password.
vesklib::ToServerMessage BuildToServerMessageInvitationAnswerRequest(const Server& server,
                                                                     const std::string& invitationId) {
  auto m = InvitationRequestBase(server);
  auto* inv = m.mutable_invitation();
  inv->set_step(4);
  inv->set_uuid(invitationId);
  return m;
}

std::string InvitationLink(const std::string& serverUid, const std::string& shortcode) {
  std::string s = serverUid;
  if (auto pos = s.find("://"); pos != std::string::npos) s.replace(pos, 3, "//");
  return "vesk://" + s + "?" + shortcode;
}

}  // namespace vesk::client

namespace vesk::client::invitation {

namespace {
// Loads the server record afresh by uid, so a reply from a server that is not in the store fails
// here.
Result<vesklib::FromServerMessage> OpenAnswer(Identity& id, const std::string& serverUid, const Bytes& answer) {
  auto srv = id.MessageServers.LoadServer(serverUid);
  if (!srv) return Fail(srv.error());
  return ProcessInboundServerResponse(*srv, answer);
}

// Wraps one packed message for every pull server of the contact that loads and seals.
std::vector<Bytes> SealForServers(Identity& id, const Peer& peer, const vesklib::PackedUserMessage& packed) {
  std::vector<Bytes> out;
  for (const auto& uid : peer.ContactPullServers) {
    auto srv = id.MessageServers.LoadServer(uid);
    // A server that cannot be loaded or sealed for is skipped, so one bad entry does not hold back
    // the others. If the second of three uids fails to load, the result holds the first and third,
    // and no error tells of the gap.
    if (!srv) continue;
    auto sealed = ProcessOutboundMessage(*srv, BuildToServerMessageFromUserMessage(*srv, packed));
    if (!sealed) continue;
    out.push_back(std::move(*sealed));
  }
  return out;
}
}  // namespace

Result<std::optional<Bytes>> Step1Post(Identity& id, const std::string& invitationId, const std::string& invitationServerUid,
                                       int64_t timeOut, int64_t urlLen, const std::string& password) {
  PeerPtr peer = id.Peers.GetFromInvitationId(invitationId);
  // This is a success with an empty optional, so the caller has to test the optional as well as
  // the Result before posting. The key pair test also protects the dereference below.
  if (!peer || !peer->InvitationKp) return std::optional<Bytes>{};
  vesklib::InvitationInitPayload payload;
  payload.set_uuid(peer->InvitationId);
  payload.set_name(peer->MyName);
  payload.set_public_key(peer->InvitationKp->Public);
  payload.set_invitation_message(peer->InvitationMessage);
  auto srv = id.MessageServers.LoadServer(invitationServerUid);
  if (!srv) return Fail(srv.error());
  auto req = BuildToServerMessageInvitationStep1(*srv, payload, password, timeOut, urlLen);
  if (!req) return Fail(req.error());
  auto sealed = ProcessOutboundMessage(*srv, *req);
  if (!sealed) return Fail(sealed.error());
  return std::optional<Bytes>(std::move(*sealed));
}

Result<vesklib::Invitation> Step1ReadResponse(Identity& id, const std::string& invitationServerUid, const Bytes& invitationResponse) {
  auto answer = OpenAnswer(id, invitationServerUid, invitationResponse);
  if (!answer) return Fail(answer.error());
  // An answer without an invitation yields a default, empty one here and no error, so the caller
  // has to look at its fields.
  return answer->invitation();
}

Result<Bytes> Step2Fetch(Identity& id, const std::string& invitationUrl, const std::string& serverPublicKey,
                         const std::string& invitationPassword) {
  auto q = invitationUrl.find('?');
  if (q == std::string::npos) return Fail("invalid invitation link: no short code after \"?\"");
  std::string serverPart = invitationUrl.substr(0, q), shortcode = invitationUrl.substr(q + 1);
  auto fresh = CreateServerFromVeskUrl(serverPart);
  if (!fresh) return Fail(fresh.error());

  Server chosen;
  auto exists = id.MessageServers.ServerExists(*fresh);
  if (!exists) return Fail(exists.error());
  // A known server keeps its stored record and the user key pair in it. Only an unknown one gets a
  // new pair.
  if (*exists) {
    auto stored = id.MessageServers.LoadServer(fresh->GetUid());
    if (!stored) return Fail(stored.error());
    chosen = std::move(*stored);
    if (chosen.PublicKey != serverPublicKey) chosen.PublicKey = serverPublicKey;
  } else {
    chosen = std::move(*fresh);
    chosen.PublicKey = serverPublicKey;
    auto kp = NewKeyPair();
    if (!kp) return Fail(kp.error());
    chosen.UserKp = std::move(*kp);
    // Must happen before the request leaves: Step2ReadResponse finds the server by uid in the
    // store, and the new key pair would otherwise be lost when this function returns.
    if (auto st = id.MessageServers.StoreServer(chosen); !st) return Fail(st.error());
  }
  return ProcessOutboundMessage(chosen, BuildToServerMessageInvitationRequest(chosen, shortcode, invitationPassword));
}

Result<vesklib::InvitationInitPayload> Step2ReadResponse(Identity& id, const Bytes& invitationData,
                                                         const std::string& invitationServerUid) {
  auto answer = OpenAnswer(id, invitationServerUid, invitationData);
  if (!answer) return Fail(answer.error());
  // Tested explicitly because the accessor below would return an empty default, and the failure
  // would then surface as a payload problem.
  if (!answer->has_invitation()) return Fail("the server's answer carries no invitation");
  const std::string& p = answer->invitation().payload();
  return NewInvitationInitPayloadFromCompressed(Bytes(p.begin(), p.end()));
}

Result<Bytes> Step2PostAnswer(Identity& id, const std::string& invitationId, const vesklib::PackedUserMessage& packedMsg,
                              const std::string& invitationServerUid, int64_t timeout) {
  PeerPtr peer = id.Peers.GetFromInvitationId(invitationId);
  // Unlike in Step1Post, an unknown invitation is an error here, so the contact must be in the
  // store before its answer is posted. Without an own identity key the answer carries an empty
  // one.
  if (!peer) return Fail("no peer with that invitation id");
  auto srv = id.MessageServers.LoadServer(invitationServerUid);
  if (!srv) return Fail(srv.error());
  auto req = BuildToServerMessageInvitationAnswer(*srv, packedMsg, peer->MyIdentity ? peer->MyIdentity->Public : "",
                                                  invitationId, timeout);
  if (!req) return Fail(req.error());
  return ProcessOutboundMessage(*srv, *req);
}

Result<vesklib::Invitation> Step2PostAnswerReadResponse(Identity& id, const Bytes& invitationData,
                                                        const std::string& invitationServerUid) {
  // The reply is opened just like the one to a published invitation, including the empty result
  // when it carries none.
  return Step1ReadResponse(id, invitationServerUid, invitationData);
}

Result<std::vector<Bytes>> Step3PostCard(Identity& id, const std::string& invitationId) {
  PeerPtr peer = id.Peers.GetFromInvitationId(invitationId);
  if (!peer) return Fail("no peer for invitation id " + invitationId);
  auto msg = BuildInvitationStep3Message(*peer, peer->GetMyContact(id.MessageServers));
  if (!msg) return Fail(msg.error());
  auto enc = Encode(*msg);
  if (!enc) return Fail(enc.error());
  // Only the public-key layer: the invitee cannot open the others before it has this card.
  auto sealed = AsymEncryptMessage(*peer, *enc);
  if (!sealed) return Fail(sealed.error());
  // The card is encrypted and signed once for the contact; each server then gets its own outer
  // layer around the same packed message.
  auto out = SealForServers(id, *peer, PackUserMessage(*peer, sealed->Data, sealed->Signature));
  // Empty covers both a contact without pull servers and one whose servers were all skipped. A
  // partial result counts as success.
  if (out.empty()) return Fail("could not build message for any invitee server");
  return out;
}

Result<std::vector<Bytes>> Step4PostConfirmation(const Context& ctx, const std::string& invitationId) {
  Identity& id = ctx.me;
  PeerPtr peer = id.Peers.GetFromInvitationId(invitationId);
  if (!peer) return Fail("no peer for invitation id " + invitationId);
  // Stored with its advanced ratchet before it leaves, or the initiator cannot open what follows.
  auto packed = SealForContact(ctx, peer, BuildInvitationStep4Message(*peer));
  if (!packed) return Fail(packed.error());
  // From here on only server layers are added, so all copies hold the same sealed confirmation and
  // the contact's encryption runs once, however many servers there are.
  auto out = SealForServers(id, *peer, *packed);
  if (out.empty()) return Fail("could not build message for any initiator server");
  return out;
}

}  // namespace vesk::client::invitation
