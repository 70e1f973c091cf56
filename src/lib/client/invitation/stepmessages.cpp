/*
 * Turns invitation handshake steps into octets and back, on behalf of one Identity. Steps 2 to 4
 * decode what arrived, let the matching InvitationStep function create or complete the contact,
 * and save the identity before they return a result. The invitee's answer is nested: a contact
 * card in a user message, that in a packed message, that in an Invitation; step 3 unwraps it in
 * the reverse order. The invitation id ties the steps together, since each side finds its contact
 * by it.
 */
#include "lib/client/invitation/stepmessages.h"

#include "lib/asymcrypt.h"
#include "lib/client/identity.h"
#include "lib/client/invitationstate.h"
#include "lib/client/peermessages.h"
#include "lib/schema.h"

namespace vesk::client {

namespace {
Result<vesklib::UserMessage> BuildStepMessage(const Peer& peer, int step, const vesklib::ContactCard* card) {
  vesklib::UserMessage m;
  m.set_destination(peer.ContactLookupKey);
  // A pending contact on the initiator's side has no identity pair until InvitationStep3 makes
  // one, so the sender can stay unset.
  if (peer.MyIdentity) m.set_from(peer.MyIdentity->Public);
  m.set_type("1");
  auto* inv = m.mutable_invitation();
  inv->set_step(step);
  inv->set_uuid(peer.InvitationId);
  // Encoding the card is the one thing here that can fail; without a card the result always holds
  // a message.
  if (card) {
    auto enc = Encode(*card);
    if (!enc) return Fail(enc.error());
    inv->set_payload(enc->data(), enc->size());
  }
  return m;
}

Result<vesklib::UserMessage> DecodeUserMessage(const Bytes& plain) {
  vesklib::UserMessage m;
  if (auto st = Decode(plain, m); !st) return Fail(st.error());
  return m;
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

Result<vesklib::UserMessage> BuildInvitationStep2Message(const Peer& peer, const vesklib::ContactCard& myContactCard) {
  return BuildStepMessage(peer, 2, &myContactCard);
}

Result<vesklib::UserMessage> BuildInvitationStep3Message(const Peer& peer, const vesklib::ContactCard& myContactCard) {
  return BuildStepMessage(peer, 3, &myContactCard);
}

// Dereferencing the result needs no check because a null card skips the failing branch of
// BuildStepMessage. Adding another failure there means changing this signature too.
vesklib::UserMessage BuildInvitationStep4Message(const Peer& peer) { return *BuildStepMessage(peer, 4, nullptr); }

Result<vesklib::UserMessage> ProcessInboundStep2UserMessage(const Peer& peer, const vesklib::PackedUserMessage& packed,
                                                            const std::string& inviteePublicKey) {
  // InvitationStep1 makes this pair and InvitationStep3 drops it, so the answer can be opened only
  // between those two steps.
  if (!peer.InvitationKp) return Fail("peer has no invitation key pair");
  // The signer's key is passed in by the caller because the pending contact has no
  // ContactPublicKey yet: it arrives in the card inside this very payload.
  auto plain = AsymDecryptAndCheck(peer.InvitationKp->Private, inviteePublicKey, AsBytes(packed.payload()),
                                   AsBytes(packed.signature()), kContactClockAllowance);
  if (!plain) return Fail(plain.error());
  return DecodeUserMessage(*plain);
}

Result<vesklib::UserMessage> ProcessInboundStep3UserMessage(const Peer& peer, const vesklib::PackedUserMessage& packed) {
  if (!peer.MyEncryptionKp) return Fail("peer has no encryption key pair");
  auto plain = AsymDecrypt(peer.MyEncryptionKp->Private, AsBytes(packed.payload()));
  if (!plain) return Fail(plain.error());
  return DecodeUserMessage(*plain);
}

}  // namespace vesk::client

namespace vesk::client::invitation {

namespace {
// The nickname given for this contact wins; an empty one falls back to the identity's own.
std::string OwnName(const Identity& id, const std::string& myNickname) {
  return myNickname.empty() ? id.Nickname : myNickname;
}
}  // namespace

Result<Bytes> Step1InitiatorCreatesInviteeAndTempKey(Identity& id, const std::string& contactName, const std::string& myNickname,
                                                     const std::string& invitationMessage,
                                                     const std::vector<std::string>& serverUids) {
  auto step = InvitationStep1(id, OwnName(id, myNickname), contactName, serverUids, invitationMessage);
  if (!step) return Fail(step.error());
  // The pending contact holds the only copy of the temporary key: a failed save must be seen.
  if (auto st = id.Save(); !st) return Fail(st.error());
  return Encode(step->payload);
}

Result<Bytes> Step2InviteeCreatesInitiatorAndEncryptedContactCard(Identity& id, const Bytes& payloadBytes,
                                                                  const std::string& nickname,
                                                                  const std::string& myNickname,
                                                                  const std::vector<std::string>& serverUids) {
  vesklib::InvitationInitPayload payload;
  if (auto st = Decode(payloadBytes, payload); !st) return Fail(st.error());
  // For an invitation already answered but still pending, this returns the earlier contact, so a
  // retry builds its answer from the same keys. An empty nickname makes a new contact take the
  // name in the payload.
  auto peer = InvitationStep2(id, OwnName(id, myNickname), nickname, serverUids, payload);
  if (!peer) return Fail(peer.error());

  auto msg = BuildInvitationStep2Message(**peer, (*peer)->GetMyContact(id.MessageServers));
  if (!msg) return Fail(msg.error());
  auto packed = ProcessOutboundUserMessage(**peer, *msg);
  if (!packed) return Fail(packed.error());
  auto packedBytes = Encode(*packed);
  if (!packedBytes) return Fail(packedBytes.error());

  vesklib::Invitation inv;
  inv.set_uuid(payload.uuid());
  inv.set_step(2);
  // The sender's public key also travels outside the encrypted part: step 3 needs it to check the
  // signature while opening the payload.
  if ((*peer)->MyIdentity) inv.set_from((*peer)->MyIdentity->Public);
  inv.set_payload(packedBytes->data(), packedBytes->size());
  // Saved before the answer is handed out: once the inviter has the card, losing the private keys
  // behind it would leave the contact unusable.
  if (auto st = id.Save(); !st) return Fail(st.error());
  return Encode(inv);
}

Result<std::optional<Bytes>> Step3InitiatorFinalizesInviteeAndCreatesContactCard(Identity& id, const Bytes& invitationBytes,
                                                                                 bool* unsignedCard) {
  vesklib::Invitation inv;
  if (auto st = Decode(invitationBytes, inv); !st) return Fail(st.error());
  vesklib::PackedUserMessage packed;
  if (auto st = Decode(inv.payload(), packed); !st) return Fail(st.error());

  PeerPtr peer = id.Peers.GetFromInvitationId(inv.uuid());
  if (!peer) return Fail("no peer for invitation uuid " + inv.uuid());
  // InvitationStep3 resets the temporary pair when it completes a contact. A repeated answer
  // therefore ends here as a success with no value, which callers must tell apart from an error,
  // and *unsignedCard is left as it was.
  if (!peer->InvitationKp) return std::optional<Bytes>{};

  // Must come before InvitationStep3, which discards the private key used here.
  auto opened = ProcessInboundStep2UserMessage(*peer, packed, inv.from());
  if (!opened) return Fail(opened.error());
  if (!opened->has_invitation()) return Fail("invitation answer carries no invitation");
  vesklib::ContactCard card;
  if (auto st = Decode(opened->invitation().payload(), card); !st) return Fail(st.error());

  auto step = InvitationStep3(id, card);
  if (!step) return Fail(step.error());
  // Written only once the card has been accepted, so after a refused card the caller's variable
  // keeps its old value.
  if (unsignedCard) *unsignedCard = card.card_signature().empty();
  if (auto st = id.Save(); !st) return Fail(st.error());
  auto cardBytes = Encode(step->myCard);
  if (!cardBytes) return Fail(cardBytes.error());

  vesklib::Invitation out;
  out.set_uuid(step->myCard.invitation_id());
  out.set_step(3);
  out.set_payload(cardBytes->data(), cardBytes->size());
  auto enc = Encode(out);
  if (!enc) return Fail(enc.error());
  return std::optional<Bytes>(std::move(*enc));
}

Result<PeerPtr> Step4InviteeFinalizesInitiator(Identity& id, const Bytes& invitationBytes, bool* unsignedCard) {
  vesklib::Invitation inv;
  if (auto st = Decode(invitationBytes, inv); !st) return Fail(st.error());
  vesklib::ContactCard card;
  if (auto st = Decode(inv.payload(), card); !st) return Fail(st.error());
  // InvitationStep4 and the lookup below find the contact by the card's id, so a card without one
  // takes the id of the Invitation around it.
  if (card.invitation_id().empty()) card.set_invitation_id(inv.uuid());
  if (auto st = InvitationStep4(id, card); !st) return Fail(st.error());
  if (unsignedCard) *unsignedCard = card.card_signature().empty();
  if (auto st = id.Save(); !st) return Fail(st.error());
  // InvitationStep4 returns only a status, so the completed contact is fetched again by id. A
  // repeat of the same confirmation also gets here and returns the same contact.
  PeerPtr peer = id.Peers.GetFromInvitationId(card.invitation_id());
  if (!peer) return Fail("no pending peer found for invitation id " + card.invitation_id());
  return peer;
}

}  // namespace vesk::client::invitation
