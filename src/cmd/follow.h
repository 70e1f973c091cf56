// The following receiver, `vesk longpoll --follow`: long polls kept open on
// every server, each message consumed and printed as it arrives, queued
// messages and acknowledgements posted, servers that are away tried again
// with a back-off; a full disk is told once and waited out the same way.
// SIGINT or SIGTERM end it with status 0 once every answer already received
// is consumed, 75 when a full disk keeps one in the inbox for a later run.
#pragma once

#include "cmd/commands.h"

namespace vesk::cmd {

void RunFollow(const Invocation& in);

// When the command line asks for the follower, blocks SIGINT and SIGTERM for
// good in the calling thread. Called first in main, before any thread exists,
// so that every thread of the process inherits them blocked: none can take
// one and end the process, and one sent during start-up waits for the
// follower.
void HoldStopSignalsForFollower(int argc, char** argv);

}  // namespace vesk::cmd
