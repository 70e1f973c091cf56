#include "lib/client/outgoing.h"

#include <unistd.h>

#include "lib/client/config.h"
#include "lib/client/contactlock.h"
#include "lib/client/exchange.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/client/servermessage.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk::client {

Result<vesklib::PackedUserMessage> SealForContact(Identity& id, const PeerPtr& peer, const vesklib::UserMessage& um) {
  auto hold = HoldContact(id, peer);
  if (!hold) return Fail("SealForContact", hold.error());
  // Sealing writes the advanced ratchet into the cached record; a failure
  // must not leave that state behind for a later store.
  const Peer before = *peer;
  auto packed = ProcessOutboundUserMessage(*peer, um);
  if (!packed) {
    *peer = before;
    return std::unexpected(packed.error());
  }
  if (!peer->DrRootKey.empty()) {
    if (auto st = id.Peers.StorePeer(peer); !st) {
      *peer = before;
      return Fail("SealForContact: StorePeer", st.error());
    }
  }
  return packed;
}

namespace {

// Posts to one server and opens its answer.
Result<std::string> post(Identity& id, Server& srv, const vesklib::PackedUserMessage& packed) {
  const bool hadKey = !srv.PublicKey.empty();
  auto done = Exchange(srv, BuildToServerMessageFromUserMessage(srv, packed), 0);
  if (!hadKey && !srv.PublicKey.empty()) (void)id.MessageServers.StoreServer(srv);
  if (!done) return Fail(RefusalError(srv, done.error()));
  return done->answer.uuid_ack();
}

}  // namespace

Status QueueSealed(Identity& id, const Peer& peer, const vesklib::PackedUserMessage& packed, size_t first,
                   const std::string& messageUuid) {
  auto encoded = Encode(packed);
  if (!encoded) return Fail("queue message: encode", encoded.error());
  const std::string storage = JoinPath(GetConfig().StoragePath, id.Uuid);
  const std::string outbox = JoinPath(storage, "outbox");
  if (auto made = MkdirAll(outbox, 0700); !made) return Fail("queue message: MkdirAll", made.error());
  // Named by the message, so history can tell it waits; a name in use
  // (never expected) gets a fresh one rather than replacing a queued file.
  std::string file = JoinPath(outbox, std::string(kQueuedMessagePrefix) + (messageUuid.empty() ? NewUuid() : messageUuid));
  if (FileExists(file)) file = JoinPath(outbox, std::string(kQueuedMessagePrefix) + NewUuid());
  if (auto written = WriteFileAtomic(file, *encoded, 0600); !written) return Fail("queue message: WriteFile", written.error());

  SendJob job;
  job.Queue = peer.Uid;
  job.File = file;
  const auto& uids = peer.ContactPullServers;
  for (size_t k = 0; k < uids.size(); ++k) {
    auto srv = id.MessageServers.LoadServer(uids[(first + k) % uids.size()]);
    if (srv) job.Servers.push_back(std::move(*srv));
  }
  if (auto pushed = PushSendJob(storage, job); !pushed) {
    (void)::unlink(file.c_str());
    return Fail("queue message: PushSendJob", pushed.error());
  }
  return {};
}

Result<Delivery> DeliverOrQueue(Identity& id, const Peer& peer, const vesklib::PackedUserMessage& packed,
                                size_t server) {
  if (server >= peer.ContactPullServers.size()) return Fail("DeliverOrQueue: no such server");
  auto srv = id.MessageServers.LoadServer(peer.ContactPullServers[server]);
  if (!srv) return std::unexpected(srv.error());
  auto ack = post(id, *srv, packed);
  if (ack) return Delivery{false, std::move(*ack), {}};
  if (!IsMendable(ack.error())) return std::unexpected(ack.error());
  if (auto queued = QueueSealed(id, peer, packed, server); !queued)
    return Fail(ack.error().text(), queued.error());
  return Delivery{true, "", ack.error()};
}

}  // namespace vesk::client
