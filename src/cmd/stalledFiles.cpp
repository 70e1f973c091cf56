/*
 * Goes through the contacts and logs which files arriving in chunks have stalled, first giving up
 * the too old ones when asked. For each contact it takes the lock without waiting, expires, opens
 * the contact's database password, lists, logs and marks. The lock object lives to the end of the
 * loop body, so the listing and the marks are made under the same hold.
 */
#include "cmd/stalledFiles.h"

#include <fmt/format.h>

#include <ctime>

#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/client/contactlock.h"
#include "lib/client/filechunks.h"
#include "lib/client/mempass.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {

// Chunk numbers are stored from 0 and shown from 1: missing {0, 4} prints "1, 5". The vector may
// hold fewer than missingCount, and the dots then stand for the rest.
std::string chunkList(const client::IncompleteFile& f) {
  std::string out;
  for (size_t i = 0; i < f.missing.size(); ++i) out += (i ? ", " : "") + std::to_string(f.missing[i] + 1);
  if (f.missingCount > f.missing.size()) out += ", ...";
  return out;
}

// Stalled files named per contact and run: naming one opens a chunk.
constexpr size_t kStalledNamed = 3;

}  // namespace

void ReportStalledFiles(const client::Context& ctx, int64_t quietFor, bool expire) {
  const int64_t now = UnixNow();
  // A setting of zero or less falls back to the default age, so it cannot expire files at once.
  const int64_t maxAge =
      ctx.settings.incomingFileMaxAge > 0 ? ctx.settings.incomingFileMaxAge : client::kDefaultIncomingFileMaxAge;
  for (const auto& peer : ctx.me.Peers.GetPeers()) {
    // Tested before the lock and the password, so a contact without a chunk folder costs neither.
    if (!FileExists(ctx.folders.ContactChunks(peer->Uid))) continue;
    // A run consuming this contact (the follower, say) may be keeping chunks
    // of these very files now: they wait for a later run.
    auto hold = client::LockContact(ctx.folders, peer->Uid, /*wait=*/false);
    if (!hold) {
      // A conflict only means that another run holds the contact, which is passed over silently;
      // other errors are logged.
      if (!hold.error().is(ErrorKind::kConflict))
        LogLine(ForTerminal("the files from " + peer->Name + " are looked at next time: " + hold.error().text(),
                            TerminalLines::kOne));
      continue;
    }
    // Expiry goes first, so that a file given up is not also listed as stalled. The age is told in
    // days only when it divides evenly: 172800 gives "2 days", 90000 gives "90000 seconds".
    if (const size_t gone =
            expire ? client::ExpireIncomingFiles(ctx.folders, *peer, static_cast<std::time_t>(now - maxAge)) : 0)
      LogLine(ForTerminal(fmt::format("{} incomplete file(s) from {} given up: no chunk came for {}", gone, peer->Name,
                                      maxAge % 86400 == 0 ? fmt::format("{} days", maxAge / 86400)
                                                          : fmt::format("{} seconds", maxAge)),
                          TerminalLines::kOne));
    auto pw = peer->GetDbPassword();
    if (!pw) continue;
    client::WipedString password(std::move(*pw));
    // Each stalled file once: a chunk coming later makes it news again.
    const auto stalled = client::IncompleteFiles(
        ctx.folders, *peer, password.str(),
        {.lastBefore = static_cast<std::time_t>(now - quietFor), .named = kStalledNamed, .unreportedOnly = true});
    // With five stalled files three are named and the line after the loop says "2 more files".
    for (size_t i = 0; i < stalled.size() && i < kStalledNamed; ++i) {
      const auto& f = stalled[i];
      LogLine(ForTerminal(fmt::format(
          "the file {} from {} is incomplete since {}: {} of {} chunks missing ({}); ask {} to send it again",
          f.name.empty() ? "(name unknown)" : f.name, peer->Name, LocalTime(static_cast<uint64_t>(f.last)),
          f.missingCount, f.chunks, chunkList(f), peer->Name), TerminalLines::kOne));
    }
    if (stalled.size() > kStalledNamed)
      LogLine(ForTerminal(fmt::format("{} more files from {} are incomplete: vesk queue lists them",
                                      stalled.size() - kStalledNamed, peer->Name), TerminalLines::kOne));
    // Files that were only counted are marked too, or they would be news again next time. Marking
    // after logging means that an interrupted run repeats a report instead of losing it.
    for (const auto& f : stalled)
      if (auto marked = client::MarkReported(ctx.folders, *peer, f.transfer); !marked)
        LogLine(ForTerminal("the stalled file will be reported again: " + marked.error().text(), TerminalLines::kOne));
  }
}

}  // namespace vesk::cmd
