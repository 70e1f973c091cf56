/*
 * Turns inbox files into terminal output: new contacts and messages are printed, warnings and
 * errors logged, and file chunks drive a progress bar. The bar sits in a function-local static, so
 * a transfer spread over several passes keeps the same one. A failure ends the pass and leaves the
 * later files for another.
 */
#include "cmd/consumeAndPrint.h"

#include <cstdio>

#include <memory>

#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/progress.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// The bar of the file arriving now, kept from one answer to the next.
struct Arriving {
  // Contact and file name joined by a newline, so the same file name from two contacts gives two
  // keys.
  std::string key;
  std::unique_ptr<Progress> bar;
};
Arriving& arriving() {
  static Arriving a;
  return a;
}

void showArrival(const client::helpers::FileProgress& f) {
  Arriving& a = arriving();
  const std::string key = f.contact + '\n' + f.name;
  if (f.complete) {
    // Completion of a different file leaves the current bar standing.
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

}  // namespace

InboxPass ConsumeInbox(const client::Context& ctx) {
  InboxPass pass;
  for (const auto& path : client::helpers::ListInbox(ctx.folders)) {
    auto lines = client::helpers::ConsumeInboxFile(ctx, path);
    if (!lines) {
      pass.failed = lines.error();
      break;
    }
    // Hidden before printing, so that messages do not land in the middle of the bar.
    if (arriving().bar) arriving().bar->Hide();
    for (const auto& name : lines->newContacts) PrintNewContact(name);
    for (const auto& m : lines->messages) PrintReceived(m);
    std::fflush(stdout);
    for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
    for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    pass.setAside = pass.setAside || !lines->errors.empty();
    for (const auto& f : lines->files) showArrival(f);
    pass.chunks = pass.chunks || !lines->files.empty();
  }
  return pass;
}

std::string ConsumeFailureText(const Error& failure) {
  return ForTerminal(failure.step() + " " + failure.text());
}

}  // namespace vesk::cmd
