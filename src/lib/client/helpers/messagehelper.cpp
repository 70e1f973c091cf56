#include "lib/client/helpers/messagehelper.h"

#include <unistd.h>

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/messagestorage.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/message.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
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

}  // namespace

StepResult<StoredUserMessage> CreateAndStoreUserMessage(const std::string& message, const std::string& peerUid,
                                                        const std::string& replyToUid,
                                                        const std::vector<std::string>& filelist) {
  auto found = findPeer(peerUid);
  if (!found) return FailStep("PrepareServerMessage : GetFromUid", found.error());
  const PeerPtr& peer = *found;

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

  auto packed = ProcessOutboundUserMessage(*peer, um);
  if (!packed) return FailStep("messageBuildPostprocess : ProcessOutboundUserMessage", packed.error());
  out.packed = std::move(*packed);

  if (!peer->DrRootKey.empty()) {
    if (auto kept = GetConfig().GetIdentity()->Peers.StorePeer(peer); !kept)
      HelpersLogger().Warn("messageBuildPostprocess: StorePeer (DR state)",
                           {ErrorField(kept.error()), {"peer", peer->Uid}});
  }
  return out;
}

StepResult<Bytes> PackMessageForServer(const vesklib::PackedUserMessage& packedMsg, const std::string& srvuid) {
  auto srv = loadServer(srvuid);
  if (!srv) return FailStep("PackMessageForServer : LoadServer", srv.error());
  if (srv->PublicKey.empty()) {
    auto id = HttpGetId(srv->Url);
    if (!id) return FailStep("PackMessageForServer : HttpGetId", id.error());
    auto key = id->find("publicKey");
    srv->PublicKey = key == id->end() ? "" : key->second;
    (void)GetConfig().GetIdentity()->MessageServers.StoreServer(*srv);
  }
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

StepResult<vesklib::PackedUserMessage> BuildReceivedMessage(const std::string& messageUid, const std::string& peerUid,
                                                            uint64_t received) {
  auto found = findPeer(peerUid);
  if (!found) return FailStep("BuildReceivedMessage : GetFromUid", found.error());
  const PeerPtr& peer = *found;

  vesklib::UserMessage um = BuildSimpleUserMessage(*peer, {});
  um.mutable_status()->set_uuid(messageUid);
  um.mutable_status()->set_received(received);

  auto packed = ProcessOutboundUserMessage(*peer, um);
  if (!packed) return FailStep("BuildReceivedMessage : ProcessOutboundUserMessage", packed.error());
  if (!peer->DrRootKey.empty()) (void)GetConfig().GetIdentity()->Peers.StorePeer(peer);
  return std::move(*packed);
}

Status sendDeliveryAck(const std::string& storagePath, const Peer& peer, const std::string& messageUuid,
                       uint64_t receivedAt) {
  auto ack = BuildReceivedMessage(messageUuid, peer.Uid, receivedAt);
  if (!ack) return Fail("sendDeliveryAck: BuildReceivedMessage", ack.error().error);
  auto encoded = Encode(*ack);
  if (!encoded) return Fail("sendDeliveryAck: Encode", encoded.error());

  std::vector<Server> servers;
  for (const auto& uid : peer.ContactPullServers) {
    if (auto srv = loadServer(uid)) servers.push_back(std::move(*srv));
  }
  return queueDeliveryAck(storagePath, peer, JoinPath(JoinPath(storagePath, "outbox"), "ack_" + NewUuid()), *encoded,
                          servers);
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
