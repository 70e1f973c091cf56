#include "cmd/pollReport.h"

#include <fmt/format.h>

#include "lib/util/sanitize.h"

namespace vesk::cmd {

PollFailureReport PollFailureText(const client::Server& srv, const client::helpers::StepError& failure) {
  const Error& e = failure.error;
  // A failed exchange with the server carries its own sentence, server named.
  const bool exchange = failure.step == "CheckMessages: httpPostMessage" ||
                        failure.step == "CheckMessages: ProcessInboundServerResponse" ||
                        failure.step == "CheckMessages: ProcessOutboundMessage";
  if (exchange) return {"poll failed: " + e.text(), e.is(ErrorKind::kKeyMismatch)};
  // Name, URL and the cause come from records and servers.
  return {ForTerminal(fmt::format("poll of server {} ({}) failed: {} {}", srv.Name, srv.Url, failure.step, e.text())),
          false};
}

}  // namespace vesk::cmd
