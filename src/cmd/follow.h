// The following receiver, `vesk longpoll --follow`: long polls kept open on
// every server, each message consumed and printed as it arrives, queued
// messages and acknowledgements posted, servers that are away tried again
// with a back-off; SIGINT or SIGTERM end it with status 0 once every answer
// already received is consumed.
#pragma once

#include "cmd/commands.h"

namespace vesk::cmd {

void RunFollow(const Invocation& in);

}  // namespace vesk::cmd
