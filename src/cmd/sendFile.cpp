#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/advice.h"
#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/progress.h"
#include "cmd/serverArgs.h"
#include "cmd/send.h"
#include "cmd/verified.h"
#include "lib/client/filechunks.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/outgoing.h"
#include "lib/client/peermessages.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {

// The chunks of a file are at most this long, whatever larger size a message
// may have: sealing one takes about ten buffers of its size at once, and a
// server's answer (8 MiB by default) then carries one whole.
constexpr int64_t kChunkLength = 4 << 20;

// A file larger than one message goes as numbered chunks, one message each,
// read, sealed and posted one at a time so that memory holds about one chunk.
// Once a chunk cannot be posted, it and the rest are kept in the send queue
// (status 75), in order.
void sendInChunks(const client::Context& ctx, const client::PeerPtr& peer, client::Server& srv, const std::string& path) {
  auto chunker = client::FileChunker::Open(*peer, path, std::min<int64_t>(ctx.settings.chunksize, kChunkLength));
  if (!chunker) Fatal(chunker.error().text());
  if (chunker->Count() > client::kMaxTransferChunks)
    FatalWithHint(fmt::format("{} would go in {} chunks, and a file may have at most {}", ForTerminal(path),
                              chunker->Count(), client::kMaxTransferChunks),
                  "raise chunksize in ~/.vesk/cli-config (chunks are at most 4 MiB)");
  // The user's copy: the file's message under the transfer's uuid, which the
  // contact acknowledges once the whole file is in.
  vesklib::UserMessage copy = client::BuildSimpleUserMessage(*peer, ToBytes(client::FileMessageText(path)));
  copy.mutable_status()->set_uuid(chunker->Transfer());
  copy.mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));

  std::optional<Error> kept;
  if (const size_t waiting = PostContactQueue(ctx, *peer); waiting > 0)
    kept = Error(fmt::format("{} earlier message(s) to {} still wait to be posted: this file goes after them", waiting,
                             ForTerminal(peer->Name)));
  Progress bar("sending " + ForTerminal(chunker->Name(), TerminalLines::kOne), chunker->Size());
  client::InternalUserMessage stored;
  uint64_t sent = 0;
  uint32_t posted = 0, queued = 0;
  std::string lastAck;
  auto stop = [&](const std::string& why) {
    bar.Finish();
    Fatal(fmt::format("{}: {} of {} chunks were posted, {} kept to post; {}'s copy stays incomplete", why, posted,
                      chunker->Count(), queued, ForTerminal(peer->Name)));
  };
  for (uint32_t i = 0;; ++i) {
    auto next = chunker->Next();
    if (!next) stop(next.error().text());
    if (!*next) break;
    const uint64_t len = (*next)->files(0).data().size();
    auto out = client::SealAndKeep(ctx, peer, **next, {.keepCopy = i == 0, .copy = &copy, .server = &srv});
    next->reset();
    if (!out) stop(out.error().error.text());
    if (i == 0) stored = out->stored;
    if (!kept) {
      ObserveTransfers([&](uint64_t up, uint64_t) { bar.Set(sent + std::min(up, len)); });
      auto ack = PostOnce(srv, out->request, out->body);
      ObserveTransfers({});
      if (ack) {
        sent += len;
        ++posted;
        bar.Set(sent);
        lastAck = *ack;
        continue;
      }
      kept = ack.error();
    }
    if (auto q = client::QueueSealed(ctx, *peer, out->packed, 0, chunker->Transfer() + "." + std::to_string(i)); !q)
      stop(q.error().text());
    ++queued;
  }
  bar.Finish();
  if (kept) {
    std::fprintf(stderr, "%s\n", kept->text().c_str());
    if (JsonOutput()) PrintSendResult(*peer, "queued", "");
    std::fprintf(stderr, "File queued: %u of %u chunks wait; the next run of vesk posts them\n", queued,
                 chunker->Count());
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(kExitQueued);
  }
  if (JsonOutput()) PrintSendResult(*peer, "sent", lastAck);
  ReportTaken(ctx, *peer, stored, lastAck);
}

}  // namespace

void RunSendFile(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  RequireContactStore(me);
  if (args.size() < 2) Fatal("sendFile needs a contact and a file name");
  const std::string& name = args[0];
  const std::string& path = args[1];

  client::PeerPtr peer = me.Peers.GetActiveFromName(name);
  if (!peer) ContactNotFound(me, name);
  WarnIfKeysChanged(*peer);
  if (peer->ContactPullServers.empty()) FatalWithHint(fmt::format("contact {} has no pull servers configured", ForTerminal(name)),
                  NoServerHint(name));
  auto srv = me.MessageServers.LoadServer(peer->ContactPullServers.front());
  if (!srv) Fatal(srv.error().text());

  const client::Context& ctx = RequireContext();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > ctx.settings.chunksize)
    return sendInChunks(ctx, peer, *srv, path);
  auto out = client::helpers::StoreAndSealFile(ctx, peer, client::FileMessageText(path), path, *srv);
  if (!out) FatalWithHint(fmt::format("{} {}", out.error().error.text(), out.error().step), MessageAdvice(out.error().error));
  PostAndReport(*srv, peer, out->stored, out->packed, 0, out->request, out->body);
}

}  // namespace vesk::cmd
