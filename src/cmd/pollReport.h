// What the receiving commands tell the user: a server poll that failed, and
// the messages consumed from the inbox.
#pragma once

#include <string>

#include <optional>

#include "lib/client/context.h"
#include "lib/client/helpers/step.h"
#include "lib/client/server.h"

namespace vesk::cmd {

struct PollFailureReport {
  std::string line;         // terminal-safe, no line break
  bool keyChanged = false;  // the server's key is no longer the one on record
};

// One line naming the server (name and URL) and the cause: the sentence of
// a refused exchange (client/refusal.h: unreachable, clock, refused in the
// server's words, an answer that does not open, a changed key ...) or a
// failure on this machine (the step and its error).
PollFailureReport PollFailureText(const client::Server& srv, const client::helpers::StepError& failure);

// What consuming the inbox came to.
struct InboxPass {
  std::optional<client::helpers::StepError> failed;  // a file that could not be consumed stays for a later run
  bool setAside = false;                             // a file that could not be read was set aside
  bool chunks = false;                               // chunks of a file came: more may wait on the server
};

// Consumes the inbox, oldest file first, until a file cannot be consumed:
// each stored message printed on standard output (flushed after each file,
// whose lines must not die with a run killed later), each warning and error
// on standard error.
InboxPass ConsumeInbox(const client::Context& ctx);

// One line on standard error for each file arriving in chunks whose newest
// chunk came more than `quietFor` seconds ago: which chunks are missing, and
// to ask the sender again. One key derivation per contact with such a file.
// With `expire`, files no chunk came for within the setting's age are given
// up first. A contact another run holds is passed over.
void ReportStalledFiles(const client::Context& ctx, int64_t quietFor, bool expire);

// The line that tells a file could not be consumed.
std::string ConsumeFailureText(const client::helpers::StepError& failure);

}  // namespace vesk::cmd
