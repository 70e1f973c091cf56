/*
 * Carries a user's text and files to a sealed, stored message, and a received message's uuid to a
 * sealed receipt queued in the outbox. User messages go through SealAndKeep, whose error carries a
 * stage; the switches here turn that stage into the step text the commands print. Receipts go from
 * BuildAcknowledgement through SealForContact to QueueFile instead. Once a server has answered,
 * RecordServerAck or RecordServerAckByUuid writes its uuid and time into the row stored earlier.
 * No state is kept between calls: contacts, servers and folders come from the context.
 */
#include "lib/client/helpers/messagehelper.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "lib/client/contactlock.h"
#include "lib/client/identity.h"
#include "lib/client/messagestorage.h"
#include "lib/client/outgoing.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/client/serverkey.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/message.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

const char* const kNoPeer = "no peer found";

// Turns the null pointer of an unknown uid into an error, so callers can dereference the result
// once it has been checked. They add their own step name to the shared text.
Result<PeerPtr> findPeer(Identity& me, const std::string& uid) {
  PeerPtr peer = me.Peers.GetFromUid(uid);
  if (!peer) return Fail(kNoPeer);
  return peer;
}

// A user's message with its files attached whole (together at most the
// chunk size), sent now.
Result<vesklib::UserMessage> buildUserMessage(const Context& ctx, const Peer& peer, const std::string& message,
                                                  const std::string& replyToUid,
                                                  const std::vector<std::string>& filelist) {
  vesklib::UserMessage um = BuildSimpleUserMessage(peer, ToBytes(message));
  for (const auto& path : filelist) {
    // Every call gets the message with the files attached so far, so the limit covers their sum:
    // with a chunk size of 1000, files of 600 and 500 octets fail at the second.
    if (auto added = AddFile(um, path, ctx.settings.chunksize); !added)
      return FailStep("PrepareServerMessage : AddFile", added.error());
  }
  um.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));
  um.mutable_status()->set_reply_to_uuid(replyToUid);
  return um;
}

// The user's message on the road of outgoing.h, the copy kept even when
// sealing fails, failures named by their step.
Result<Outgoing> storeAndSeal(const Context& ctx, const PeerPtr& peer, const std::string& message,
                                  const std::string& replyToUid, const std::vector<std::string>& filelist,
                                  const Server* srv) {
  // The message is complete before SealAndKeep sees it, so a file that cannot be attached ends the
  // call with no row stored.
  auto um = buildUserMessage(ctx, *peer, message, replyToUid, filelist);
  if (!um) return std::unexpected(um.error());
  // srv may be null, as CreateAndStoreUserMessage passes it; that caller takes only the packed
  // message and the stored row's place from the result.
  auto out = SealAndKeep(ctx, peer, *um, {.keepCopy = true, .copyEvenIfSealFails = true, .server = srv});
  if (out) return std::move(*out);
  // The stage decides which step is named, while the cause passes through unchanged. Stages other
  // than kHold and kStore, kSeal among them, fall to the default and are reported as the sealing
  // step.
  switch (out.error().stage) {
    case OutgoingStage::kHold: return FailStep("PrepareServerMessage : GetFromUid", out.error().error);
    case OutgoingStage::kStore: return FailStep("messageBuildPostprocess : StoreMessage", out.error().error);
    default: return FailStep("messageBuildPostprocess : ProcessOutboundUserMessage", out.error().error);
  }
}

// The stored record a view was made from (a stored row has no group,
// invitation or from).
vesklib::DbMessage viewToRecord(const InternalUserMessage& m) {
  // UpdateDbMessage takes a whole record, so each field of the view has to be copied here; one
  // left out would be missing from the rewritten row.
  vesklib::DbMessage d;
  d.set_outbound(m.Outbound);
  d.set_type(m.Messagetype);
  d.set_data(m.Message);
  // Status, contact and location are optional in the view. Testing them first avoids a null
  // dereference and also keeps the field unset, since calling a protobuf mutable_ accessor would
  // already mark it present.
  if (m.Status) *d.mutable_status() = *m.Status;
  if (m.Contact) *d.mutable_contact() = *m.Contact;
  d.set_server_delivery_uuid(m.ServerDeliveryUuid);
  d.set_server_delivery_timestamp(m.ServerDeliveryTimestamp);
  for (const auto& p : m.FilePaths) d.add_file_paths(p);
  if (m.CurrentLocation) *d.mutable_current_location() = *m.CurrentLocation;
  d.set_appdata(std::string(m.Appdata.begin(), m.Appdata.end()));
  return d;
}

}  // namespace

Result<StoredUserMessage> CreateAndStoreUserMessage(const Context& ctx, const std::string& message,
                                                        const std::string& peerUid, const std::string& replyToUid,
                                                        const std::vector<std::string>& filelist) {
  auto found = findPeer(ctx.me, peerUid);
  if (!found) return FailStep("PrepareServerMessage : GetFromUid", found.error());
  auto made = storeAndSeal(ctx, *found, message, replyToUid, filelist, nullptr);
  if (!made) return std::unexpected(made.error());
  StoredUserMessage out;
  out.packed = std::move(made->packed);
  out.dbFile = made->stored.Dbfile;
  out.dbId = made->stored.Dbid;
  // The view's status may be absent; the uuid is then empty and the call still succeeds, because
  // the message is sealed and stored by now.
  out.uuid = made->stored.Status ? made->stored.Status->uuid() : "";
  return out;
}

Result<Bytes> PackMessageForServer(const Context& ctx, const vesklib::PackedUserMessage& packedMsg,
                                       const std::string& srvuid) {
  auto srv = ctx.me.MessageServers.LoadServer(srvuid);
  if (!srv) return FailStep("PackMessageForServer : LoadServer", srv.error());
  auto fetched = FetchServerKeyIfMissing(*srv);
  if (!fetched) return FailStep("PackMessageForServer : HttpGetId", fetched.error());
  // The value tells whether the key was just fetched, so a record that already had one is not
  // written again. The result of the store is dropped because srv in memory holds the key, which
  // is all that the sealing below needs.
  if (*fetched) (void)ctx.me.MessageServers.StoreServer(*srv);
  auto sealed = ProcessOutboundMessage(*srv, BuildToServerMessageFromUserMessage(*srv, packedMsg));
  if (!sealed) return FailStep("PackMessageForServer : ProcessOutboundMessage", sealed.error());
  return std::move(*sealed);
}

Result<Bytes> CreateStorePackUserMessageForServer(const Context& ctx, const std::string& message,
                                                      const std::string& srvuid, const std::string& peerUid,
                                                      const std::string& replyToUid,
                                                      const std::vector<std::string>& filelist) {
  // The message is stored before the server is looked up. A wrong srvuid therefore fails with the
  // row already in the database, and calling again stores a second one.
  auto created = CreateAndStoreUserMessage(ctx, message, peerUid, replyToUid, filelist);
  if (!created) return std::unexpected(created.error());
  return PackMessageForServer(ctx, created->packed, srvuid);
}

Result<Outgoing> StoreAndSealText(const Context& ctx, const PeerPtr& peer, const std::string& text,
                                  const Server& srv) {
  vesklib::UserMessage um = BuildSimpleUserMessage(*peer, ToBytes(text));
  um.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));
  // Unlike storeAndSeal, this does not set copyEvenIfSealFails, so callers of the two roads cannot
  // expect the same row to remain after a sealing error.
  auto out = SealAndKeep(ctx, peer, um, {.keepCopy = true, .server = &srv});
  if (out) return std::move(*out);
  // Only sealing errors go out without a prefix. Holding the contact reads "send" and everything
  // else "send: store", so a caller can tell them apart by the text.
  switch (out.error().stage) {
    case OutgoingStage::kHold: return Fail("send", out.error().error);
    case OutgoingStage::kSeal: return std::unexpected(out.error().error);
    default: return Fail("send: store", out.error().error);
  }
}

Result<Outgoing> StoreAndSealFile(const Context& ctx, const PeerPtr& peer, const std::string& text,
                                      const std::string& path, const Server& srv) {
  return storeAndSeal(ctx, peer, text, "", {path}, &srv);
}

Status RecordServerAck(const Context& ctx, const Peer& peer, const InternalUserMessage& stored, const std::string& uuidAck,
                       uint64_t at) {
  // The old delivery fields are copied along with the rest and then overwritten by the two
  // setters, so the setters must come after this line.
  vesklib::DbMessage dbm = viewToRecord(stored);
  dbm.set_server_delivery_uuid(uuidAck);
  dbm.set_server_delivery_timestamp(at);
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto st = UpdateDbMessage(ctx, dbm, stored.Dbfile, stored.Dbid, *password);
  // The status is kept in a variable so that the password is wiped whether the update succeeded or
  // failed.
  Wipe(*password);
  return st;
}

Status RecordServerAckByUuid(const Context& ctx, const Peer& peer, const std::string& messageUuid, const std::string& uuidAck,
                             uint64_t at) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  Status st;
  // Here the record comes from the database instead of a view, so it is changed in place and
  // written back to the row it was found in.
  if (auto found = FindMessageByUuid(ctx, peer, messageUuid, *password)) {
    found->Message.set_server_delivery_uuid(uuidAck);
    found->Message.set_server_delivery_timestamp(at);
    st = UpdateDbMessage(ctx, found->Message, found->DbFile, found->DbId, *password);
  } else {
    // No early return: the wipe below has to run for a message that was not found, too.
    st = Fail(found.error());
  }
  Wipe(*password);
  return st;
}

vesklib::UserMessage BuildAcknowledgement(const Peer& peer, const std::string& messageUid, uint64_t received) {
  vesklib::UserMessage um = BuildSimpleUserMessage(peer, {});
  // The receipt carries the uuid of the message it confirms, which is how the sender can match it
  // to a stored copy. Giving it a uuid of its own would break that link.
  um.mutable_status()->set_uuid(messageUid);
  um.mutable_status()->set_received(received);
  return um;
}

std::string NewAckFile(const Folders& folders) {
  return folders.AckFile(NewUuid());
}

Result<vesklib::PackedUserMessage> BuildReceivedMessage(const Context& ctx, const std::string& messageUid,
                                                            const std::string& peerUid, uint64_t received) {
  auto found = findPeer(ctx.me, peerUid);
  if (!found) return FailStep("BuildReceivedMessage : GetFromUid", found.error());
  const PeerPtr& peer = *found;

  // SealForContact takes the shared pointer from the peer store, which is why this function looks
  // the contact up by uid even when its caller already holds a Peer.
  vesklib::UserMessage um = BuildAcknowledgement(*peer, messageUid, received);
  auto packed = SealForContact(ctx, peer, um);
  if (!packed) return FailStep("BuildReceivedMessage : ProcessOutboundUserMessage", packed.error());
  return std::move(*packed);
}

Status sendDeliveryAck(const Context& ctx, const Peer& peer, const std::string& messageUuid, uint64_t receivedAt) {
  auto ack = BuildReceivedMessage(ctx, messageUuid, peer.Uid, receivedAt);
  if (!ack) return Fail("sendDeliveryAck: BuildReceivedMessage", ack.error());
  auto encoded = Encode(*ack);
  if (!encoded) return Fail("sendDeliveryAck: Encode", encoded.error());

  // The outbox path is chosen only after sealing and encoding have succeeded, so the earlier
  // failures leave no file behind. QueueFile prefixes its own errors with the name given last.
  return QueueFile(ctx.folders, peer, NewAckFile(ctx.folders), *encoded, ContactServers(ctx.me, peer),
                   "sendDeliveryAck");
}

}  // namespace vesk::client::helpers
