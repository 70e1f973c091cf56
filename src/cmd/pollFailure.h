// What the user is told of a server poll that failed.
#pragma once

#include <string>

#include "lib/error.h"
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
PollFailureReport PollFailureText(const client::Server& srv, const Error& failure);

}  // namespace vesk::cmd
