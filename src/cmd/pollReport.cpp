#include "cmd/pollReport.h"

#include <fmt/format.h>

#include "cmd/serverKey.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

PollFailureReport PollFailureText(const client::Server& srv, const client::helpers::StepError& failure) {
  const Error& e = failure.error;
  std::string cause;
  if (e.is(ErrorKind::kUnreachable)) {
    cause = "unreachable: " + e.text();
  } else if (e.is(ErrorKind::kRefused)) {
    cause = e.text();
  } else if (e.is(ErrorKind::kDamaged) || e.is(ErrorKind::kKeyMismatch)) {
    if (auto changed = KeyChangedText(srv)) return {*changed, true};
    cause = "its answer does not open: " + e.text();
  } else {
    cause = failure.step + " " + e.text();
  }
  // Name, URL and the refusal's words come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {}", srv.Name, srv.Url, cause)), false};
}

}  // namespace vesk::cmd
