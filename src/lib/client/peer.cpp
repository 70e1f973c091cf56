/*
 * Builds the two contact cards a contact record can give, hands out its database password, and
 * converts the record to and from JSON. The card builders copy fields of the record and look up
 * pull servers in the server store by uid; the user's own card is signed as its last step. The
 * database password stays out of the JSON, so a record read back relies on the process-wide
 * password until SetDbPassword is called. PeerToJson and PeerFromJson are tied together by their
 * key strings alone: a field added to one needs the same key in the other, or it is lost on the
 * next save and load.
 */
#include "lib/client/peer.h"

#include "lib/client/cardsignature.h"
#include "lib/client/ratchet/drsession.h"
#include "lib/client/mempass.h"
#include "lib/client/serverstorage.h"
#include "lib/client/recordjson.h"
#include "lib/contactcard.h"
#include "lib/util/secure.h"

namespace vesk::client {

namespace {

// The server cards of `uids` from the server store; empty as a whole when
// any of them cannot be read.
void AddPullServers(vesklib::ContactCard& card, ServerStorage& servers, const std::vector<std::string>& uids) {
  // One uid that fails to load costs the card its whole server list, and the caller is not told:
  // the card is still built, with no pull servers added.
  auto cards = servers.LoadServerCardsFromUids(uids);
  if (!cards) return;
  for (auto& c : *cards) *card.add_pull_servers() = std::move(c);
}

}  // namespace

// Copies of a Peer, such as the one SealAndKeep takes for rolling back, hold their own password
// string, so each wipes its own when it goes away.
Peer::~Peer() { Wipe(dbPassword_); }

vesklib::ContactCard Peer::GetMyContact(ServerStorage& servers) const {
  vesklib::ContactCard c;
  // A peer of a first invitation step has no pairs of its own yet: its card carries no keys.
  if (MyIdentity) c.set_contact_public_key(MyIdentity->Public);
  if (MyLookupKp) c.set_lookup_public_key(MyLookupKp->Public);
  if (MyEncryptionKp) c.set_encryption_public_key(MyEncryptionKp->Public);
  AddPullServers(c, servers, MyPullServers);
  c.set_invitation_id(InvitationId);
  c.set_invitation_message(InvitationMessage);
  c.set_name(MyName);
  c.set_symetric_key(MySymKey);
  c.set_dr_root_key(DrRootKey);
  // Just the public half of the ratchet pair goes into the card; DrKpPrivate stays in the record.
  c.set_dr_public_key(DrKpPublic);
  // The initiator's confirmation names the reply it answers.
  if (DrInitiator && !ContactPublicKey.empty()) {
    // The digest is computed from the contact's keys as stored at this moment, so they must be in
    // the record before the card is built. It is set ahead of signing so that the signature covers
    // it.
    Bytes digest = ReplyDigest(InvitationId, ContactPublicKey, ContactEncryption, ContactLookupKey);
    c.set_reply_digest(digest.data(), digest.size());
  }
  // Signed last, over everything above. A card that cannot be signed goes
  // without: the other side then warns, as for a client that does not sign.
  if (MyIdentity && !MyIdentity->Private.empty()) (void)SignCard(c, *MyIdentity);
  return c;
}

// Rebuilds the contact's card from what the record holds, which is less than GetMyContact puts
// into a card: no symmetric key, no ratchet keys, no reply digest and no signature, since signing
// would take the contact's private key. The name is the one stored here as Name.
vesklib::ContactCard Peer::GetContact(ServerStorage& servers) const {
  vesklib::ContactCard c;
  c.set_contact_public_key(ContactPublicKey);
  c.set_lookup_public_key(ContactLookupKey);
  c.set_encryption_public_key(ContactEncryption);
  AddPullServers(c, servers, ContactPullServers);
  c.set_invitation_id(InvitationId);
  c.set_invitation_message(InvitationMessage);
  c.set_name(Name);
  return c;
}

void Peer::SetDbPassword(std::string password) {
  // The old octets are cleared first because the assignment may free or reuse their buffer without
  // overwriting it. Setting an empty password makes GetDbPassword fall back to MemPass.
  Wipe(dbPassword_);
  dbPassword_ = std::move(password);
}

// The contact's own password wins; without one the process-wide password is used, and its error is
// returned when there is none. The result is a plain string copy that the caller has to wipe, as
// SealAndKeep does by moving it into a WipedString.
Result<std::string> Peer::GetDbPassword() const {
  if (!dbPassword_.empty()) return dbPassword_;
  auto mem = MemPass();
  if (!mem) return Fail(mem.error());
  return (*mem)->str();
}

Result<DRSession> Peer::GetDRSession() {
  // The qualifier is needed: inside the class a bare GetDRSession would find this member, which
  // takes no arguments.
  return client::GetDRSession(DrStateJson, DrInitiator, DrKpPrivate, DrKpPublic, DrRootKey, ContactDrPublicKey, Uid);
}

OrderedJson AvatarToJson(const client::Avatar& a) {
  OrderedJson j = OrderedJson::object();
  j["File"] = a.File;
  PutTime(j, "Date", a.Date);
  return j;
}

Result<client::Avatar> AvatarFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Avatar");
  client::Avatar a;
  if (auto st = ReadString(j, "File", a.File); !st) return Fail(st.error());
  if (auto st = ReadTime(j, "Date", a.Date); !st) return Fail(st.error());
  return a;
}

// The result includes private keys, VisiblePassword and the ratchet state in readable form, so it
// has to be handled as a secret.
OrderedJson PeerToJson(const Peer& p) {
  OrderedJson j = OrderedJson::object();
  PutString(j, "uid", p.Uid);
  PutString(j, "name", p.Name);
  PutString(j, "avatar", p.Avatar);
  // With no avatars the key is left out altogether, and ReadAvatars accepts its absence.
  if (!p.Avatars.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& a : p.Avatars) arr.push_back(AvatarToJson(a));
    j["avatars"] = std::move(arr);
  }
  PutString(j, "my_name", p.MyName);
  PutString(j, "my_avatar", p.MyAvatar);
  PutKeyPair(j, "my_identity", p.MyIdentity);
  PutKeyPair(j, "my_encryption_kp", p.MyEncryptionKp);
  PutKeyPair(j, "my_lookup_kp", p.MyLookupKp);
  PutString(j, "my_sym_key", p.MySymKey);
  PutStrings(j, "my_pull_servers", p.MyPullServers);
  PutString(j, "contact_public_key", p.ContactPublicKey);
  PutString(j, "contact_lookup_key", p.ContactLookupKey);
  PutString(j, "contact_encryption", p.ContactEncryption);
  PutStrings(j, "contact_pull_servers", p.ContactPullServers);
  PutString(j, "invitation_id", p.InvitationId);
  PutString(j, "invitation_url", p.InvitationUrl);
  PutString(j, "invitation_message", p.InvitationMessage);
  PutTime(j, "invitation_expiry", p.InvitationExpiry);
  if (p.LastMessage) j["last_message"] = InternalUserMessageToJson(*p.LastMessage);
  PutBool(j, "visible", p.Visible);
  PutBool(j, "send_delivery_ack", p.SendDeliveryAck);
  PutBool(j, "send_processing_ack", p.SendProcessingAck);
  PutString(j, "visible_password", p.VisiblePassword);
  PutString(j, "password_type", p.PasswordType);
  PutBool(j, "blocked", p.Blocked);
  PutString(j, "message_notification", p.MessageNotification);
  PutBool(j, "matriochka_mode", p.MatriochkaMode);
  PutBool(j, "server_delivery_info", p.ServerDeliveryInfo);
  PutBool(j, "calls_allowed", p.CallsAllowed);
  PutBool(j, "direct_mode", p.DirectMode);
  PutStrings(j, "db_ids", p.DbIds);
  PutString(j, "type", p.Type);
  PutString(j, "personnae_db_id", p.PersonnaeDbId);
  PutKeyPair(j, "invitation_kp", p.InvitationKp);
  PutString(j, "dr_kp_public", p.DrKpPublic);
  PutString(j, "dr_kp_private", p.DrKpPrivate);
  PutString(j, "dr_root_key", p.DrRootKey);
  PutBool(j, "dr_initiator", p.DrInitiator);
  PutString(j, "contact_dr_public_key", p.ContactDrPublicKey);
  PutString(j, "dr_state_json", p.DrStateJson);
  PutStrings(j, "consumed", p.Consumed);
  PutString(j, "verified_safety_number", p.VerifiedSafetyNumber);
  return j;
}

namespace {
// Entries are gathered in a local list and moved out at the end, so a bad one leaves `out`
// untouched: if the second of three fails, the first is dropped with the list. The double
// dereference is first the Result, then whether there was an array.
Status ReadAvatars(const Json& j, std::vector<client::Avatar>& out) {
  auto arr = ReadArray(j, "avatars");
  if (!arr) return Fail(arr.error());
  if (!*arr) return {};
  std::vector<client::Avatar> list;
  for (const auto& e : **arr) {
    auto a = AvatarFromJson(e);
    if (!a) return Fail(a.error());
    list.push_back(std::move(*a));
  }
  out = std::move(list);
  return {};
}

// With no object under the key, `out` keeps its value and this is a success, matching PeerToJson,
// which writes the key when there is a last message.
Status ReadLastMessage(const Json& j, std::optional<InternalUserMessage>& out) {
  auto obj = ReadObject(j, "last_message");
  if (!obj) return Fail(obj.error());
  if (!*obj) return {};
  auto m = InternalUserMessageFromJson(**obj);
  if (!m) return Fail(m.error());
  out = std::move(*m);
  return {};
}
}  // namespace

Result<Peer> PeerFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Peer");
  Peer p;
  // The braced list is evaluated in full, left to right, before the loop tests its first status. A
  // failed read therefore does not stop the later ones, and the error returned is the first in
  // list order: with both "name" and "blocked" malformed, both reads run and the one for "name" is
  // reported. The partly filled peer is then discarded.
  for (Status st : {
           ReadString(j, "uid", p.Uid),
           ReadString(j, "name", p.Name),
           ReadString(j, "avatar", p.Avatar),
           ReadAvatars(j, p.Avatars),
           ReadString(j, "my_name", p.MyName),
           ReadString(j, "my_avatar", p.MyAvatar),
           ReadKeyPair(j, "my_identity", p.MyIdentity),
           ReadKeyPair(j, "my_encryption_kp", p.MyEncryptionKp),
           ReadKeyPair(j, "my_lookup_kp", p.MyLookupKp),
           ReadString(j, "my_sym_key", p.MySymKey),
           ReadStrings(j, "my_pull_servers", p.MyPullServers),
           ReadString(j, "contact_public_key", p.ContactPublicKey),
           ReadString(j, "contact_lookup_key", p.ContactLookupKey),
           ReadString(j, "contact_encryption", p.ContactEncryption),
           ReadStrings(j, "contact_pull_servers", p.ContactPullServers),
           ReadString(j, "invitation_id", p.InvitationId),
           ReadString(j, "invitation_url", p.InvitationUrl),
           ReadString(j, "invitation_message", p.InvitationMessage),
           ReadTime(j, "invitation_expiry", p.InvitationExpiry),
           ReadLastMessage(j, p.LastMessage),
           ReadBool(j, "visible", p.Visible),
           ReadBool(j, "send_delivery_ack", p.SendDeliveryAck),
           ReadBool(j, "send_processing_ack", p.SendProcessingAck),
           ReadString(j, "visible_password", p.VisiblePassword),
           ReadString(j, "password_type", p.PasswordType),
           ReadBool(j, "blocked", p.Blocked),
           ReadString(j, "message_notification", p.MessageNotification),
           ReadBool(j, "matriochka_mode", p.MatriochkaMode),
           ReadBool(j, "server_delivery_info", p.ServerDeliveryInfo),
           ReadBool(j, "calls_allowed", p.CallsAllowed),
           ReadBool(j, "direct_mode", p.DirectMode),
           ReadStrings(j, "db_ids", p.DbIds),
           ReadString(j, "type", p.Type),
           ReadString(j, "personnae_db_id", p.PersonnaeDbId),
           ReadKeyPair(j, "invitation_kp", p.InvitationKp),
           ReadString(j, "dr_kp_public", p.DrKpPublic),
           ReadString(j, "dr_kp_private", p.DrKpPrivate),
           ReadString(j, "dr_root_key", p.DrRootKey),
           ReadBool(j, "dr_initiator", p.DrInitiator),
           ReadString(j, "contact_dr_public_key", p.ContactDrPublicKey),
           ReadString(j, "dr_state_json", p.DrStateJson),
           ReadStrings(j, "consumed", p.Consumed),
           ReadString(j, "verified_safety_number", p.VerifiedSafetyNumber),
       })
    if (!st) return Fail(st.error());
  return p;
}

Result<std::string> MarshalPeer(const Peer& p) { return DumpJson(PeerToJson(p)); }

// Text that does not parse fails before any field is read; after that the errors are those of
// PeerFromJson.
Result<Peer> UnmarshalPeer(std::string_view text) {
  auto j = ParseJsonObject(text);
  if (!j) return Fail(j.error());
  return PeerFromJson(*j);
}

}  // namespace vesk::client
