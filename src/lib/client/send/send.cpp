#include "lib/client/send/send.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/client/exchange.h"
#include "lib/client/filechunker.h"
#include "lib/client/filechunks.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/outgoing.h"
#include "lib/client/peermessages.h"
#include "lib/client/refusal.h"
#include "lib/http.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::client::send {

namespace {

std::unexpected<SendFailure> stopAt(SendStage stage, Error error, SendReport report) {
  return std::unexpected(SendFailure{stage, std::move(error), std::move(report)});
}

// One post through the one exchange with a server: the server's
// acknowledgement id, or its refusal as an Error whose kind tells whether a
// later run can mend it.
Result<std::string> postOnce(const Context& ctx, Server& srv, const vesklib::ToServerMessage& request,
                             const Bytes& sealed) {
  const bool hadKey = !srv.PublicKey.empty();
  auto done = Exchange(srv, request, 0, sealed);
  // A key fetched on the way is kept: the next answer must open with it.
  if (!hadKey && !srv.PublicKey.empty()) (void)ctx.me.MessageServers.StoreServer(srv);
  if (done) return done->answer.uuid_ack();
  return std::unexpected(RefusalError(srv, done.error()));
}

Error waitsBehind(const EarlierMessages& earlier, const Peer& peer, const char* what) {
  return Error(fmt::format("{} earlier message(s) to {} still wait to be posted: {} goes after them", earlier.waiting,
                           ForTerminal(peer.Name), what));
}

// Taken also when the server gives no id: the time says so in the copy.
void recordAck(const Context& ctx, const Peer& peer, SendReport& report) {
  if (auto kept = helpers::RecordServerAck(ctx, peer, report.stored, report.ack, static_cast<uint64_t>(UnixNow()));
      !kept)
    report.unrecorded = kept.error();
}

// The rest of a message sent whole, once sealed and kept: posted, or kept
// for a later run when one can mend the refusal (or while earlier messages
// wait); any other refusal leaves the copy unacknowledged, which history
// shows as not sent.
SendResult postWhole(const Context& ctx, const PeerPtr& peer, Server& srv, const Outgoing& out, size_t position,
                     SendReport report) {
  report.stored = out.stored;
  const std::string messageUuid = out.stored.Status ? out.stored.Status->uuid() : "";
  if (report.earlier.waiting > 0) {
    report.kept = waitsBehind(report.earlier, *peer, "this one");
  } else if (auto posted = postOnce(ctx, srv, out.request, out.body)) {
    report.posted = 1;
    report.ack = std::move(*posted);
    recordAck(ctx, *peer, report);
    return report;
  } else if (!IsMendable(posted.error())) {
    return stopAt(SendStage::kRefused, posted.error(), std::move(report));
  } else {
    report.kept = posted.error();
  }
  if (auto queued = QueueSealed(ctx, *peer, out.packed, position, messageUuid); !queued)
    return stopAt(SendStage::kQueue, queued.error(), std::move(report));
  report.queued = 1;
  return report;
}

// A file larger than one message goes as numbered chunks, one message each,
// read, sealed and posted one at a time so that memory holds about one chunk.
// Once a chunk cannot be posted, it and the rest are kept in the send queue,
// in order.
SendResult sendInChunks(const Context& ctx, const PeerPtr& peer, Server& srv, const std::string& path,
                        SendObserver& observer) {
  SendReport report;
  report.inChunks = true;
  auto chunker = FileChunker::Open(*peer, path, std::min<int64_t>(ctx.settings.chunksize, kMaxChunkLength));
  if (!chunker) return stopAt(SendStage::kPrepare, chunker.error(), std::move(report));
  report.messages = chunker->Count();
  if (chunker->Count() > kMaxTransferChunks)
    return stopAt(SendStage::kTooManyChunks,
                  Error(ErrorKind::kLimit, fmt::format("{} would go in {} chunks, and a file may have at most {}",
                                                       ForTerminal(path), chunker->Count(), kMaxTransferChunks)),
                  std::move(report));
  // The user's copy: the file's message under the transfer's uuid, which the
  // contact acknowledges once the whole file is in.
  vesklib::UserMessage copy = BuildSimpleUserMessage(*peer, ToBytes(FileMessageText(path)));
  copy.mutable_status()->set_uuid(chunker->Transfer());
  copy.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));

  report.earlier = PostContactQueue(ctx, *peer);
  observer.Earlier(report.earlier);
  if (report.earlier.waiting > 0) report.kept = waitsBehind(report.earlier, *peer, "this file");
  observer.Begin(chunker->Name(), chunker->Size());
  uint64_t sent = 0;
  auto stop = [&](SendStage stage, Error why) {
    observer.End();
    if (stage == SendStage::kChunk)
      why = Error(why.kind(), fmt::format("{}: {} of {} chunks were posted, {} kept to post; {}'s copy stays incomplete",
                                          why.text(), report.posted, report.messages, report.queued,
                                          ForTerminal(peer->Name)));
    return stopAt(stage, std::move(why), std::move(report));
  };
  for (uint32_t i = 0;; ++i) {
    auto next = chunker->Next();
    if (!next) return stop(SendStage::kChunk, next.error());
    if (!*next) break;
    const uint64_t len = (*next)->files(0).data().size();
    auto out = SealAndKeep(ctx, peer, **next, {.keepCopy = i == 0, .copy = &copy, .server = &srv});
    next->reset();
    if (!out) return stop(SendStage::kChunk, out.error().error);
    if (i == 0) report.stored = out->stored;
    if (!report.kept) {
      ObserveTransfers([&](uint64_t up, uint64_t) { observer.Sent(sent + std::min(up, len)); });
      auto ack = postOnce(ctx, srv, out->request, out->body);
      ObserveTransfers({});
      if (ack) {
        sent += len;
        ++report.posted;
        observer.Sent(sent);
        report.ack = std::move(*ack);
        continue;
      }
      observer.Sent(sent);  // what the refused chunk's upload counted did not go
      if (!IsMendable(ack.error())) return stop(SendStage::kRefused, ack.error());
      report.kept = ack.error();
    }
    if (auto q = QueueSealed(ctx, *peer, out->packed, 0, chunker->QueuedName(i)); !q)
      return stop(SendStage::kChunk, q.error());
    ++report.queued;
  }
  observer.End();
  if (!report.kept) recordAck(ctx, *peer, report);
  return report;
}

}  // namespace

EarlierMessages PostContactQueue(const Context& ctx, const Peer& peer) {
  EarlierMessages earlier;
  if (auto report = SendContactQueue(ctx, peer.Uid)) {
    earlier.queue = std::move(*report);
    earlier.unrecorded = RecordQueuedAcks(ctx, earlier.queue);
  }
  auto waiting = PendingMessageUuids(ctx.folders, peer.Uid);
  earlier.waiting = waiting ? waiting->size() : 0;
  return earlier;
}

std::vector<std::optional<Error>> RecordQueuedAcks(const Context& ctx, const SendQueueReport& report) {
  std::vector<std::optional<Error>> unrecorded(report.Posted.size());
  for (size_t i = 0; i < report.Posted.size(); ++i) {
    const PostedMessage& posted = report.Posted[i];
    PeerPtr peer = posted.Whole && !posted.MessageUuid.empty() ? ctx.me.Peers.GetFromUid(posted.Queue) : nullptr;
    if (!peer) continue;
    if (auto kept = helpers::RecordServerAckByUuid(ctx, *peer, posted.MessageUuid, posted.UuidAck,
                                                   static_cast<uint64_t>(UnixNow()));
        !kept)
      unrecorded[i] = kept.error();
  }
  return unrecorded;
}

SendResult SendText(const Context& ctx, const PeerPtr& peer, Server& srv, const std::string& text, size_t position) {
  SendReport report;
  // Earlier messages to this contact still waiting go first; while one
  // stays, this one waits behind it.
  report.earlier = PostContactQueue(ctx, *peer);
  auto out = helpers::StoreAndSealText(ctx, peer, text, srv);
  if (!out) return stopAt(SendStage::kPrepare, out.error(), std::move(report));
  return postWhole(ctx, peer, srv, *out, position, std::move(report));
}

SendResult SendFile(const Context& ctx, const PeerPtr& peer, Server& srv, const std::string& path,
                    SendObserver* observer) {
  SendObserver none;
  SendObserver& watch = observer ? *observer : none;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > ctx.settings.chunksize)
    return sendInChunks(ctx, peer, srv, path, watch);
  SendReport report;
  report.earlier = PostContactQueue(ctx, *peer);
  watch.Earlier(report.earlier);
  auto out = helpers::StoreAndSealFile(ctx, peer, FileMessageText(path), path, srv);
  if (!out) return stopAt(SendStage::kPrepare, out.error(), std::move(report));
  return postWhole(ctx, peer, srv, *out, 0, std::move(report));
}

}  // namespace vesk::client::send
