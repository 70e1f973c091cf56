#include "lib/client/outgoing.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "lib/client/contactlock.h"
#include "lib/client/mempass.h"
#include "lib/client/messagestorage.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/client/servermessage.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

std::unexpected<OutgoingError> stopAt(OutgoingStage stage, Error cause) {
  return std::unexpected(OutgoingError{stage, std::move(cause)});
}

}  // namespace

OutgoingResult SealAndKeep(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& um,
                           const OutgoingOptions& options) {
  // Held from loading the record to storing it: another run sending at the
  // same time would otherwise seal under the same message key.
  auto hold = HoldContact(ctx.me, peer);
  if (!hold) return stopAt(OutgoingStage::kHold, hold.error());
  const Peer before = *peer;

  std::optional<WipedString> password;
  std::string dbId;
  if (options.keepCopy) {
    auto pw = peer->GetDbPassword();
    if (!pw) return stopAt(OutgoingStage::kStore, pw.error());
    password.emplace(std::move(*pw));
    dbId = peer->DbIds.empty() ? NewUuid() : peer->DbIds.back();  // the insert makes a new one
    // A first database is made in the identity folder, which must be there.
    if (peer->DbIds.empty()) (void)ctx.me.CreateFolder();
  }

  // The row's seal and the contact's seal are a key derivation each: run side
  // by side. The row needs only the contact's key (to tell the direction),
  // copied so that the ratchet advancing in *peer is not shared.
  Peer rowOwner;
  rowOwner.ContactPublicKey = peer->ContactPublicKey;
  std::optional<Result<SealedMessage>> row;
  std::optional<Result<vesklib::PackedUserMessage>> packed;
  // The index key the row's insert needs is a third, when the database has one.
  ParallelFor(options.keepCopy ? 3 : 1, [&](size_t i) {
    if (i == 0) packed = ProcessOutboundUserMessage(*peer, um);
    else if (i == 1) row = sealMessage(ctx, rowOwner, options.copy ? *options.copy : um, password->str());
    else prepareIndexKey(ctx, dbId, password->str());
  });

  Outgoing out;
  auto insertRow = [&]() -> Status {
    const RowIndex index{{(*row)->record.status().uuid()}, password->str()};
    auto ids = insertSealedRows(ctx, dbId, {(*row)->row}, std::numeric_limits<int64_t>::max(), &index);
    if (!ids) return Fail(ids.error());
    if (peer->DbIds.empty()) peer->DbIds = {dbId};
    out.stored = DbMessageToInternalUserMessage(ids->front(), dbId, (*row)->record);
    peer->LastMessage = out.stored;
    return {};
  };

  if (!*packed) {
    // Sealing may have advanced the cached ratchet: it must not be stored later.
    *peer = before;
    if (options.copyEvenIfSealFails && *row && insertRow()) (void)ctx.me.Peers.StorePeer(peer);
    return stopAt(OutgoingStage::kSeal, packed->error());
  }
  if (row && !*row) {
    *peer = before;
    return stopAt(OutgoingStage::kStore, row->error());
  }
  out.packed = std::move(**packed);
  if (options.server) out.request = BuildToServerMessageFromUserMessage(*options.server, out.packed);

  // Storing waits on the disk, sealing for the server on the processor: side
  // by side. The server's seal reads only the server and the packed message.
  std::optional<OutgoingError> failed;
  auto keep = [&] {
    if (options.keepCopy) {
      if (auto st = insertRow(); !st) {
        failed = OutgoingError{OutgoingStage::kStore, st.error()};
        return;
      }
    }
    // DbIds, LastMessage and the advanced ratchet in one write, before
    // anything is posted: a ratchet state not kept would seal the next
    // message with the same message key.
    if (!options.keepCopy && peer->DrRootKey.empty()) return;  // nothing changed
    if (auto st = ctx.me.Peers.StorePeer(peer); !st) failed = OutgoingError{OutgoingStage::kKeep, st.error()};
  };
  std::optional<Result<Bytes>> body;
  const bool sealForServer = options.server && !options.server->PublicKey.empty();
  if (sealForServer) {
    ParallelFor(2, [&](size_t i) {
      if (i == 0) keep();
      else body = ProcessOutboundMessage(*options.server, out.request);
    });
  } else {
    keep();  // without a key the server's seal waits until a later run knows it
  }
  if (failed) {
    *peer = before;
    return std::unexpected(std::move(*failed));
  }
  if (body) {
    if (!*body) return stopAt(OutgoingStage::kSeal, body->error());
    out.body = std::move(**body);
  }
  return out;
}

Result<vesklib::PackedUserMessage> SealForContact(const Context& ctx, const PeerPtr& peer,
                                                  const vesklib::UserMessage& um) {
  auto out = SealAndKeep(ctx, peer, um, {});
  if (out) return std::move(out->packed);
  switch (out.error().stage) {
    case OutgoingStage::kHold: return Fail("SealForContact", out.error().error);
    case OutgoingStage::kKeep: return Fail("SealForContact: StorePeer", out.error().error);
    default: return std::unexpected(out.error().error);
  }
}

std::vector<Server> ContactServers(Identity& id, const Peer& peer, size_t first) {
  std::vector<Server> servers;
  const auto& uids = peer.ContactPullServers;
  for (size_t k = 0; k < uids.size(); ++k) {
    if (auto srv = id.MessageServers.LoadServer(uids[(first + k) % uids.size()])) servers.push_back(std::move(*srv));
  }
  return servers;
}

Status QueueFile(const Folders& folders, const Peer& peer, const std::string& file, const Bytes& encoded,
                 const std::vector<Server>& servers, const std::string& what) {
  if (auto made = MkdirAll(folders.outbox, 0700); !made) return Fail(what + ": MkdirAll", made.error());
  if (auto written = WriteFileAtomic(file, encoded, 0600); !written) return Fail(what + ": WriteFile", written.error());
  if (servers.empty()) {
    (void)::unlink(file.c_str());
    return Fail(what + ": no contact servers found");
  }
  SendJob job;
  job.Queue = peer.Uid;
  job.File = file;
  job.Servers = servers;
  if (auto pushed = PushSendJob(folders, job); !pushed) {
    (void)::unlink(file.c_str());
    return Fail(what + ": PushSendJob", pushed.error());
  }
  return {};
}

Status QueueSealed(const Context& ctx, const Peer& peer, const vesklib::PackedUserMessage& packed, size_t first,
                   const std::string& messageUuid) {
  auto encoded = Encode(packed);
  if (!encoded) return Fail("queue message: encode", encoded.error());
  // Named by the message, so history can tell it waits; a name in use
  // (never expected) gets a fresh one rather than replacing a queued file.
  std::string file = ctx.folders.QueuedMessageFile(messageUuid.empty() ? NewUuid() : messageUuid);
  if (FileExists(file)) file = ctx.folders.QueuedMessageFile(NewUuid());
  return QueueFile(ctx.folders, peer, file, *encoded, ContactServers(ctx.me, peer, first), "queue message");
}

}  // namespace vesk::client
