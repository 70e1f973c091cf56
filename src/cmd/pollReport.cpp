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
  } else if (e.is(ErrorKind::kRefused) || e.is(ErrorKind::kDamaged) || e.is(ErrorKind::kKeyMismatch)) {
    // A server with a new key cannot open our request, nor we its answer.
    if (auto changed = KeyChangedText(srv)) return {*changed, true};
    cause = e.is(ErrorKind::kRefused) ? e.text() : "its answer does not open: " + e.text();
  } else {
    cause = failure.step + " " + e.text();
  }
  // Name, URL and the refusal's words come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {}", srv.Name, srv.Url, cause)), false};
}

}  // namespace vesk::cmd
