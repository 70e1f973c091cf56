#include "lib/client/invitationstate.h"

#include "lib/client/cardsignature.h"
#include "lib/client/contactlock.h"
#include "lib/client/ratchet/drsession.h"
#include "lib/client/server.h"
#include "lib/contactcard.h"
#include "lib/servercard.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// The three per-contact key pairs, made in a fixed order; the first failure wins.
Status MakeContactKeys(Peer& p) {
  for (auto* slot : {&p.MyIdentity, &p.MyEncryptionKp, &p.MyLookupKp}) {
    auto kp = NewKeyPair();
    if (!kp) return Fail(kp.error());
    *slot = std::move(*kp);
  }
  return {};
}

std::string RandomKeyText() { return Base64Encode(RandomBytes(32)); }

// Adds each pull server of a card to the server store unless it is there;
// `strict` makes a server identifier that cannot be read an error.
Status StoreCardServers(Identity& id, const vesklib::ContactCard& card, bool strict) {
  for (const auto& sc : card.pull_servers()) {
    auto srv = CreateServerFromUid(GetUid(sc));
    if (!srv) {
      if (strict) return Fail(srv.error());
      continue;
    }
    auto st = id.MessageServers.StoreServerIfNotExists(*srv);
    if (!st && strict) return Fail(st.error());
  }
  return {};
}

// A new contact may not take the name of a working one: `send` and the
// other commands find contacts by name.
Status NameFree(Identity& id, const std::string& name) {
  if (id.Peers.ActiveNameExists(name))
    return Fail(ErrorKind::kConflict, "a contact named " + name + " already exists: choose another name");
  return {};
}

}  // namespace

Result<Step1Result> InvitationStep1(Identity& id, const std::string& myName, const std::string& contactName,
                                    const std::vector<std::string>& messageServerUids,
                                    const std::string& invitationMessage) {
  if (auto free = NameFree(id, contactName); !free) return std::unexpected(free.error());
  auto peer = std::make_shared<Peer>();
  peer->Uid = NewUuid();
  peer->Name = contactName;
  peer->MyName = myName;
  peer->InvitationId = NewUuid();
  peer->InvitationMessage = invitationMessage;
  peer->MyPullServers = messageServerUids;
  auto kp = NewKeyPair();
  if (!kp) return Fail(kp.error());
  peer->InvitationKp = std::move(*kp);
  // A pending contact that is not stored would be lost with its temporary key.
  if (auto st = id.Peers.StorePeer(peer); !st) return Fail(st.error());

  Step1Result out;
  out.payload.set_uuid(peer->InvitationId);
  out.payload.set_name(myName);
  out.payload.set_public_key(peer->InvitationKp->Public);
  out.payload.set_invitation_message(invitationMessage);
  out.peer = peer;
  return out;
}

Result<PeerPtr> InvitationStep2(Identity& id, const std::string& myName, const std::string& contactName,
                                const std::vector<std::string>& messageServerUids,
                                const vesklib::InvitationInitPayload& payload) {
  // The same invitation answered again (a retry, a run killed half-way) gets
  // the contact of the first answer, whose card the inviter may hold already.
  if (PeerPtr earlier = id.Peers.GetFromInvitationId(payload.uuid())) {
    if (!earlier->InvitationPending())
      return Fail(ErrorKind::kConflict, "invitation " + payload.uuid() + " is already complete (contact " +
                                            earlier->Name + ")");
    return earlier;
  }
  const std::string name = contactName.empty() ? payload.name() : contactName;
  if (auto free = NameFree(id, name); !free) return std::unexpected(free.error());
  auto peer = std::make_shared<Peer>();
  peer->Uid = NewUuid();
  if (auto st = MakeContactKeys(*peer); !st) return Fail(st.error());
  peer->Name = name;
  peer->ContactEncryption = payload.public_key();
  peer->ContactLookupKey = payload.public_key();
  peer->InvitationId = payload.uuid();
  peer->InvitationMessage = payload.invitation_message();
  peer->MyPullServers = messageServerUids;
  peer->MyName = myName;
  if (auto st = id.Peers.StorePeer(peer); !st) return Fail(st.error());
  return peer;
}

Result<Step3Result> InvitationStep3(Identity& id, const vesklib::ContactCard& card) {
  PeerPtr found = id.Peers.GetFromInvitationId(card.invitation_id());
  if (!found) return Fail("no pending peer found for invitation id " + card.invitation_id());
  auto hold = HoldContact(id, found);
  if (!hold) return std::unexpected(hold.error());
  if (auto st = RefuseChangedCard(card, "the reply to your invitation for " + found->Name); !st)
    return std::unexpected(st.error());
  if (!found->InvitationKp) {
    // Accepted before: the same answer gets the same confirmation, since the
    // invitee may have finalized with it; new keys would cut the contact off.
    if (!found->InvitationPending() && found->ContactPublicKey == card.contact_public_key())
      return Step3Result{found->GetMyContact(id.MessageServers), found};
    return Fail(ErrorKind::kConflict, "invitation " + card.invitation_id() + " was accepted with another answer");
  }

  // Work on a copy so a failure leaves the cached record untouched.
  auto peer = std::make_shared<Peer>(*found);
  if (auto st = MakeContactKeys(*peer); !st) return Fail(st.error());
  peer->MySymKey = RandomKeyText();
  auto dr = NewDRKeyPairText();
  if (!dr) return Fail(dr.error());
  peer->DrKpPrivate = dr->privateKey;
  peer->DrKpPublic = dr->publicKey;
  peer->DrRootKey = RandomKeyText();
  peer->DrInitiator = true;
  peer->ContactPublicKey = card.contact_public_key();
  peer->ContactEncryption = card.encryption_public_key();
  peer->ContactLookupKey = card.lookup_public_key();
  for (const auto& sc : card.pull_servers()) peer->ContactPullServers.push_back(GetUid(sc));
  (void)StoreCardServers(id, card, /*strict=*/false);
  peer->InvitationKp.reset();

  *found = std::move(*peer);
  if (auto st = id.Peers.StorePeer(found); !st) return Fail(st.error());
  return Step3Result{found->GetMyContact(id.MessageServers), found};
}

Status InvitationStep4(Identity& id, const vesklib::ContactCard& card) {
  PeerPtr peer = id.Peers.GetFromInvitationId(card.invitation_id());
  if (!peer) return Fail("no pending peer found for invitation id " + card.invitation_id());
  auto hold = HoldContact(id, peer);
  if (!hold) return std::unexpected(hold.error());
  if (auto st = RefuseChangedCard(card, "the confirmation from " + peer->Name); !st) return st;
  // A confirmation made for someone else's reply to this invitation (the
  // invitation file reached another person, who answered it too) would give
  // us keys the initiator never paired with ours. Cards without the digest
  // come from clients that do not write it.
  if (!card.reply_digest().empty() && peer->MyIdentity && peer->MyEncryptionKp && peer->MyLookupKp &&
      ToString(ReplyDigest(peer->InvitationId, peer->MyIdentity->Public, peer->MyEncryptionKp->Public,
                           peer->MyLookupKp->Public)) != card.reply_digest())
    return Fail(ErrorKind::kConflict, "this confirmation answers another reply to invitation " +
                                          card.invitation_id() + ", not yours: someone else answered the invitation too");
  if (!peer->InvitationPending()) {
    // Finalized before: the same confirmation changes nothing (its servers
    // are listed already); another one would replace a working contact's keys.
    if (peer->ContactPublicKey == card.contact_public_key() && peer->DrRootKey == card.dr_root_key()) return {};
    return Fail(ErrorKind::kConflict, "invitation " + card.invitation_id() + " was finalized with another confirmation");
  }
  if (auto st = StoreCardServers(id, card, /*strict=*/true); !st) return st;
  peer->ContactPublicKey = card.contact_public_key();
  peer->ContactEncryption = card.encryption_public_key();
  peer->ContactLookupKey = card.lookup_public_key();
  peer->MySymKey = card.symetric_key();
  peer->DrRootKey = card.dr_root_key();
  peer->ContactDrPublicKey = card.dr_public_key();
  peer->DrInitiator = false;
  for (const auto& sc : card.pull_servers()) peer->ContactPullServers.push_back(GetUid(sc));
  return id.Peers.StorePeer(peer);
}

InvitationCheck CheckInvitation(PeerStorage& peers, const vesklib::ContactCard& card) {
  auto lock = peers.ReadLock();
  InvitationCheck out;
  if (PeerPtr p = peers.getFromInvitationIdLocked(card.invitation_id())) {
    out.isAnswer = true;
    out.proposedNick = p->Name;
  }
  out.receivedNick = card.name();
  out.invitationMessage = card.invitation_message();
  return out;
}

Status FinalizeInvitation(PeerStorage& peers, const vesklib::ContactCard& card) {
  auto lock = peers.WriteLock();
  PeerPtr p = peers.getFromInvitationIdLocked(card.invitation_id());
  if (!p) return Fail("no matching contact found for invitationId " + card.invitation_id());
  p->ContactEncryption = card.encryption_public_key();
  p->ContactLookupKey = card.lookup_public_key();
  p->ContactPublicKey = card.contact_public_key();
  if (p->MySymKey.empty()) p->MySymKey = card.symetric_key();
  p->ContactPullServers.clear();
  for (const auto& sc : card.pull_servers()) p->ContactPullServers.push_back(GetUid(sc));
  return peers.storePeerLocked(p);
}

}  // namespace vesk::client
