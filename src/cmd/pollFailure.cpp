#include "cmd/pollFailure.h"

#include <fmt/format.h>

#include "lib/util/sanitize.h"

namespace vesk::cmd {

PollFailureReport PollFailureText(const client::Server& srv, const Error& failure) {
  const Error& e = failure;
  // A refused exchange with the server carries its own sentence, server named.
  static constexpr ErrorKind kRefusals[] = {ErrorKind::kUnreachable, ErrorKind::kClock,     ErrorKind::kRateLimited,
                                            ErrorKind::kTooLarge,    ErrorKind::kServerFull, ErrorKind::kReplayed,
                                            ErrorKind::kRefused,     ErrorKind::kDamaged,    ErrorKind::kKeyMismatch};
  for (ErrorKind k : kRefusals)
    if (e.is(k)) return {"poll failed: " + e.text(), e.is(ErrorKind::kKeyMismatch)};
  // Name, URL and the cause come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {} {}", srv.Name, srv.Url, failure.step(), e.text())),
          false};
}

}  // namespace vesk::cmd
