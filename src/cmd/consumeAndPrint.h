// The one consume-and-print loop of the receiving commands: the messages
// consumed from the inbox, on standard output, and the bar of a file arriving.
#pragma once

#include <string>

#include <optional>

#include "lib/client/context.h"
#include "lib/error.h"

namespace vesk::cmd {

// What consuming the inbox came to.
struct InboxPass {
  std::optional<Error> failed;  // a file that could not be consumed stays for a later run
  bool setAside = false;                             // a file that could not be read was set aside
  bool chunks = false;                               // chunks of a file came: more may wait on the server
};

// Consumes the inbox, oldest file first, until a file cannot be consumed:
// each stored message printed on standard output (flushed after each file,
// whose lines must not die with a run killed later), each warning and error
// on standard error.
InboxPass ConsumeInbox(const client::Context& ctx);

// The line that tells a file could not be consumed.
std::string ConsumeFailureText(const Error& failure);

}  // namespace vesk::cmd
