/*
 * Consumes inbox files and tells the user what came: messages and new contacts, then warnings and
 * errors, then the progress of files arriving in chunks. One Arriving object, shared through
 * arriving(), keeps the bar alive between inbox files and between calls of ConsumeInbox.
 * ReportStalledFiles works apart from that, contact by contact under the contact's lock, and names
 * files whose chunks stopped coming. The two text functions only build lines for a caller to log.
 */
#include "cmd/pollReport.h"

#include <fmt/format.h>

#include <cstdio>

#include <memory>

#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/progress.h"
#include "lib/client/contactlock.h"
#include "lib/client/filechunks.h"
#include "lib/client/mempass.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {

// The bar of the file arriving now, kept from one answer to the next.
struct Arriving {
  // Contact and file name joined by a line break. It outlives the bar, so a matching key alone
  // does not mean a bar exists.
  std::string key;
  std::unique_ptr<Progress> bar;
};
Arriving& arriving() {
  static Arriving a;
  return a;
}

// Follows one file at a time: a chunk of another file replaces the bar, and completion removes it
// only if it belongs to the completed file.
void showArrival(const client::helpers::FileProgress& f) {
  Arriving& a = arriving();
  const std::string key = f.contact + '\n' + f.name;
  if (f.complete) {
    if (a.key == key) a.bar.reset();
    return;
  }
  if (a.key != key || !a.bar) {
    a.key = key;
    a.bar = std::make_unique<Progress>(
        "receiving " + ForTerminal(f.name, TerminalLines::kOne) + " from " + ForTerminal(f.contact, TerminalLines::kOne),
        f.size);
  }
  a.bar->Set(f.have);
}

std::string chunkList(const client::IncompleteFile& f) {
  std::string out;
  // Indexes count from 0 and are shown from 1: missing {0, 4} with a missingCount of 9 gives "1,
  // 5, ...", the dots standing for those not in the list.
  for (size_t i = 0; i < f.missing.size(); ++i) out += (i ? ", " : "") + std::to_string(f.missing[i] + 1);
  if (f.missingCount > f.missing.size()) out += ", ...";
  return out;
}

// Stalled files named per contact and run: naming one opens a chunk.
constexpr size_t kStalledNamed = 3;

}  // namespace

void ReportStalledFiles(const client::Context& ctx, int64_t quietFor, bool expire) {
  const int64_t now = UnixNow();
  const int64_t maxAge =
      ctx.settings.incomingFileMaxAge > 0 ? ctx.settings.incomingFileMaxAge : client::kDefaultIncomingFileMaxAge;
  for (const auto& peer : ctx.me.Peers.GetPeers()) {
    if (!FileExists(ctx.folders.ContactChunks(peer->Uid))) continue;
    // A run consuming this contact (the follower, say) may be keeping chunks
    // of these very files now: they wait for a later run.
    auto hold = client::LockContact(ctx.folders, peer->Uid, /*wait=*/false);
    if (!hold) {
      if (!hold.error().is(ErrorKind::kConflict))
        LogLine(ForTerminal("the files from " + peer->Name + " are looked at next time: " + hold.error().text(),
                            TerminalLines::kOne));
      continue;
    }
    // Expiry comes before the search below, so a file given up here is not reported as stalled as
    // well. The age reads in days only when it divides evenly: 172800 gives "2 days", 90000 gives
    // "90000 seconds".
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
    // Marks the files that were only counted too, or they would be news again next time. Marking
    // follows the log lines, so a run that dies in between repeats a report rather than losing it.
    // The contact's lock is still held here.
    for (const auto& f : stalled)
      if (auto marked = client::MarkReported(ctx.folders, *peer, f.transfer); !marked)
        LogLine(ForTerminal("the stalled file will be reported again: " + marked.error().text(), TerminalLines::kOne));
  }
}

PollFailureReport PollFailureText(const client::Server& srv, const client::helpers::StepError& failure) {
  const Error& e = failure.error;
  // A refused exchange with the server carries its own sentence, server named.
  static constexpr ErrorKind kRefusals[] = {ErrorKind::kUnreachable, ErrorKind::kClock,     ErrorKind::kRateLimited,
                                            ErrorKind::kTooLarge,    ErrorKind::kServerFull, ErrorKind::kReplayed,
                                            ErrorKind::kRefused,     ErrorKind::kDamaged,    ErrorKind::kKeyMismatch};
  // Only kKeyMismatch sets keyChanged. Kinds outside the list take the fallback below, which adds
  // the server and the failed step itself.
  for (ErrorKind k : kRefusals)
    if (e.is(k)) return {"poll failed: " + e.text(), e.is(ErrorKind::kKeyMismatch)};
  // Name, URL and the cause come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {} {}", srv.Name, srv.Url, failure.step, e.text())),
          false};
}

InboxPass ConsumeInbox(const client::Context& ctx) {
  InboxPass pass;
  for (const auto& path : client::helpers::ListInbox(ctx.folders)) {
    auto lines = client::helpers::ConsumeInboxFile(ctx, path);
    if (!lines) {
      // Later files are not tried, so nothing is consumed ahead of the one that failed. What
      // earlier files set in `pass` still reaches the caller.
      pass.failed = lines.error();
      break;
    }
    // The bar occupies the terminal's current line; it is cleared before messages are printed
    // there, and the next showArrival for its file draws it again.
    if (arriving().bar) arriving().bar->Hide();
    for (const auto& name : lines->newContacts) PrintNewContact(name);
    for (const auto& m : lines->messages) PrintReceived(m);
    std::fflush(stdout);
    for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
    for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    // Errors count as a file set aside, warnings do not; one such file is enough to keep the flag
    // for the whole pass.
    pass.setAside = pass.setAside || !lines->errors.empty();
    for (const auto& f : lines->files) showArrival(f);
    pass.chunks = pass.chunks || !lines->files.empty();
  }
  return pass;
}

std::string ConsumeFailureText(const client::helpers::StepError& failure) {
  return ForTerminal(failure.step + " " + failure.error.text());
}

}  // namespace vesk::cmd
