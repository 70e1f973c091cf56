#include "cmd/pollReport.h"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

PollFailureReport PollFailureText(const client::Server& srv, const client::helpers::StepError& failure) {
  const Error& e = failure.error;
  // A refused exchange with the server carries its own sentence, server named.
  static constexpr ErrorKind kRefusals[] = {ErrorKind::kUnreachable, ErrorKind::kClock,     ErrorKind::kRateLimited,
                                            ErrorKind::kTooLarge,    ErrorKind::kServerFull, ErrorKind::kReplayed,
                                            ErrorKind::kRefused,     ErrorKind::kDamaged,    ErrorKind::kKeyMismatch};
  for (ErrorKind k : kRefusals)
    if (e.is(k)) return {"poll failed: " + e.text(), e.is(ErrorKind::kKeyMismatch)};
  // Name, URL and the cause come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {} {}", srv.Name, srv.Url, failure.step, e.text())),
          false};
}

InboxPass ConsumeInbox(const client::Context& ctx) {
  InboxPass pass;
  for (const auto& path : client::helpers::ListInbox(ctx.folders.root)) {
    auto lines = client::helpers::ConsumeInboxFile(ctx, path);
    if (!lines) {
      pass.failed = lines.error();
      break;
    }
    for (const auto& name : lines->newContacts) PrintNewContact(name);
    for (const auto& m : lines->messages) PrintReceived(m);
    std::fflush(stdout);
    for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
    for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    pass.setAside = pass.setAside || !lines->errors.empty();
  }
  return pass;
}

std::string ConsumeFailureText(const client::helpers::StepError& failure) {
  return ForTerminal(failure.step + " " + failure.error.text());
}

}  // namespace vesk::cmd
