#include "lib/client/helpers/messagehelper.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "lib/client/config.h"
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

const char* const kNoIdentity = "no current identity";
const char* const kNoPeer = "no peer found";

Result<PeerPtr> findPeer(const std::string& uid) {
  Identity* me = GetConfig().GetIdentity();
  if (me == nullptr) return Fail(kNoIdentity);
  PeerPtr peer = me->Peers.GetFromUid(uid);
  if (!peer) return Fail(kNoPeer);
  return peer;
}

Result<Server> loadServer(const std::string& uid) {
  Identity* me = GetConfig().GetIdentity();
  if (me == nullptr) return Fail(kNoIdentity);
  return me->MessageServers.LoadServer(uid);
}

// The stored record a view was made from (a stored row has no group,
// invitation or from).
vesklib::DbMessage viewToRecord(const InternalUserMessage& m) {
  vesklib::DbMessage d;
  d.set_outbound(m.Outbound);
  d.set_type(m.Messagetype);
  d.set_data(m.Message);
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

StepResult<StoredUserMessage> CreateAndStoreUserMessage(const std::string& message, const std::string& peerUid,
                                                        const std::string& replyToUid,
                                                        const std::vector<std::string>& filelist) {
  auto found = findPeer(peerUid);
  if (!found) return FailStep("PrepareServerMessage : GetFromUid", found.error());
  const PeerPtr& peer = *found;
  // Held from here: storing the message changes the record too.
  auto hold = HoldContact(*GetConfig().GetIdentity(), peer);
  if (!hold) return FailStep("PrepareServerMessage : GetFromUid", hold.error());

  vesklib::UserMessage um = BuildSimpleUserMessage(*peer, ToBytes(message));
  for (const auto& path : filelist) {
    if (auto added = AddFile(um, path, GetConfig().Chunksize); !added)
      return FailStep("PrepareServerMessage : AddFile", added.error());
  }
  um.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));
  um.mutable_status()->set_reply_to_uuid(replyToUid);

  // Stored before sealing: the user's own copy exists even if sealing fails.
  if (auto stored = PeerStoreMessage(peer, um, {}); !stored)
    return FailStep("messageBuildPostprocess : StoreMessage", stored.error());
  StoredUserMessage out;
  if (peer->LastMessage) {
    out.dbFile = peer->LastMessage->Dbfile;
    out.dbId = peer->LastMessage->Dbid;
  }
  out.uuid = um.status().uuid();

  // The advanced ratchet is stored before the message can leave; a failed
  // store fails the step, so nothing goes out under a key used again later.
  auto packed = SealForContact(*GetConfig().GetIdentity(), peer, um);
  if (!packed) return FailStep("messageBuildPostprocess : ProcessOutboundUserMessage", packed.error());
  out.packed = std::move(*packed);
  return out;
}

StepResult<Bytes> PackMessageForServer(const vesklib::PackedUserMessage& packedMsg, const std::string& srvuid) {
  auto srv = loadServer(srvuid);
  if (!srv) return FailStep("PackMessageForServer : LoadServer", srv.error());
  auto fetched = FetchServerKeyIfMissing(*srv);
  if (!fetched) return FailStep("PackMessageForServer : HttpGetId", fetched.error());
  if (*fetched) (void)GetConfig().GetIdentity()->MessageServers.StoreServer(*srv);
  auto sealed = ProcessOutboundMessage(*srv, BuildToServerMessageFromUserMessage(*srv, packedMsg));
  if (!sealed) return FailStep("PackMessageForServer : ProcessOutboundMessage", sealed.error());
  return std::move(*sealed);
}

StepResult<Bytes> CreateStorePackUserMessageForServer(const std::string& message, const std::string& srvuid,
                                                      const std::string& peerUid, const std::string& replyToUid,
                                                      const std::vector<std::string>& filelist) {
  auto created = CreateAndStoreUserMessage(message, peerUid, replyToUid, filelist);
  if (!created) return std::unexpected(created.error());
  return PackMessageForServer(created->packed, srvuid);
}

Result<OutgoingText> StoreAndSealText(const PeerPtr& peer, const std::string& text, const Server& srv) {
  Identity* me = GetConfig().GetIdentity();
  if (me == nullptr) return Fail(kNoIdentity);
  // Held from loading the record to storing it: another run sending at the
  // same time would otherwise seal under the same message key.
  auto hold = HoldContact(*me, peer);
  if (!hold) return Fail("send", hold.error());
  auto password = peer->GetDbPassword();
  if (!password) return Fail("send: store", password.error());

  vesklib::UserMessage um = BuildSimpleUserMessage(*peer, ToBytes(text));
  um.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));
  if (peer->DbIds.empty()) {
    peer->DbIds = {NewUuid()};  // saved with the contact below; the insert makes the table
    (void)me->CreateFolder();
  }
  const std::string dbId = peer->DbIds.back();

  // The row's seal and the contact's seal are a key derivation each: run side
  // by side. The row needs only the contact's key (to tell the direction),
  // copied so that the ratchet advancing in *peer is not shared.
  Peer rowOwner;
  rowOwner.ContactPublicKey = peer->ContactPublicKey;
  std::optional<Result<SealedMessage>> row;
  std::optional<Result<vesklib::PackedUserMessage>> packed;
  ParallelFor(2, [&](size_t i) {
    if (i == 0) row = sealMessage(rowOwner, um, *password);
    else packed = ProcessOutboundUserMessage(*peer, um);
  });
  Wipe(*password);
  if (!*packed) return Fail(packed->error());
  if (!*row) return Fail("send: store", row->error());

  // Storing waits on the disk, sealing for the server on the processor: side
  // by side too. The server's seal reads only srv and the packed message.
  OutgoingText out;
  out.request = BuildToServerMessageFromUserMessage(srv, **packed);
  Status stored;
  std::optional<Result<Bytes>> body;
  ParallelFor(2, [&](size_t i) {
    if (i == 1) {
      if (srv.PublicKey.empty()) body = Bytes{};  // sealed for the server once its key is known
      else body = ProcessOutboundMessage(srv, out.request);
      return;
    }
    auto ids = insertSealedRows(dbId, {(*row)->row}, std::numeric_limits<int64_t>::max());
    if (!ids) {
      stored = Fail("send: store", ids.error());
      return;
    }
    out.stored = DbMessageToInternalUserMessage(ids->front(), dbId, (*row)->record);
    out.packed = **packed;
    peer->LastMessage = out.stored;
    // DbIds, LastMessage and the advanced ratchet in one write, before
    // anything is posted: a ratchet state not kept would seal the next text
    // with the same message key.
    if (auto kept = me->Peers.StorePeer(peer); !kept) stored = Fail("send: store", kept.error());
  });
  if (!stored) return Fail(stored.error());
  if (!*body) return Fail(body->error());
  out.body = std::move(**body);
  return out;
}

Status RecordServerAck(const Peer& peer, const InternalUserMessage& stored, const std::string& uuidAck,
                       uint64_t at) {
  vesklib::DbMessage dbm = viewToRecord(stored);
  dbm.set_server_delivery_uuid(uuidAck);
  dbm.set_server_delivery_timestamp(at);
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto st = UpdateDbMessage(dbm, stored.Dbfile, stored.Dbid, *password);
  Wipe(*password);
  return st;
}

Status RecordServerAckByUuid(const Peer& peer, const std::string& messageUuid, const std::string& uuidAck,
                             uint64_t at) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  Status st;
  if (auto found = FindMessageByUuid(peer, messageUuid, *password)) {
    found->Message.set_server_delivery_uuid(uuidAck);
    found->Message.set_server_delivery_timestamp(at);
    st = UpdateDbMessage(found->Message, found->DbFile, found->DbId, *password);
  } else {
    st = Fail(found.error());
  }
  Wipe(*password);
  return st;
}

vesklib::UserMessage BuildAcknowledgement(const Peer& peer, const std::string& messageUid, uint64_t received) {
  vesklib::UserMessage um = BuildSimpleUserMessage(peer, {});
  um.mutable_status()->set_uuid(messageUid);
  um.mutable_status()->set_received(received);
  return um;
}

std::string NewAckFile(const std::string& storagePath) {
  return JoinPath(JoinPath(storagePath, "outbox"), "ack_" + NewUuid());
}

StepResult<vesklib::PackedUserMessage> BuildReceivedMessage(const std::string& messageUid, const std::string& peerUid,
                                                            uint64_t received) {
  auto found = findPeer(peerUid);
  if (!found) return FailStep("BuildReceivedMessage : GetFromUid", found.error());
  const PeerPtr& peer = *found;

  vesklib::UserMessage um = BuildAcknowledgement(*peer, messageUid, received);
  auto packed = SealForContact(*GetConfig().GetIdentity(), peer, um);
  if (!packed) return FailStep("BuildReceivedMessage : ProcessOutboundUserMessage", packed.error());
  return std::move(*packed);
}

Status sendDeliveryAck(const std::string& storagePath, const Peer& peer, const std::string& messageUuid,
                       uint64_t receivedAt) {
  auto ack = BuildReceivedMessage(messageUuid, peer.Uid, receivedAt);
  if (!ack) return Fail("sendDeliveryAck: BuildReceivedMessage", ack.error().error);
  auto encoded = Encode(*ack);
  if (!encoded) return Fail("sendDeliveryAck: Encode", encoded.error());

  return queueDeliveryAck(storagePath, peer, NewAckFile(storagePath), *encoded, LoadPullServers(peer));
}

std::vector<Server> LoadPullServers(const Peer& peer) {
  std::vector<Server> servers;
  for (const auto& uid : peer.ContactPullServers) {
    if (auto srv = loadServer(uid)) servers.push_back(std::move(*srv));
  }
  return servers;
}

Status queueDeliveryAck(const std::string& storagePath, const Peer& peer, const std::string& file,
                        const Bytes& encoded, const std::vector<Server>& servers) {
  if (auto made = MkdirAll(JoinPath(storagePath, "outbox"), 0700); !made)
    return Fail("sendDeliveryAck: MkdirAll", made.error());
  if (auto written = WriteFileAtomic(file, encoded, 0600); !written)
    return Fail("sendDeliveryAck: WriteFile", written.error());
  if (servers.empty()) {
    (void)::unlink(file.c_str());
    return Fail("sendDeliveryAck: no contact servers found");
  }
  SendJob job;
  job.Queue = peer.Uid;
  job.File = file;
  job.Servers = servers;
  return PushSendJob(storagePath, job);
}

}  // namespace vesk::client::helpers
