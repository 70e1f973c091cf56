// A server that answers with a key other than the one on record: what the
// user is told, by every command that talks to servers.
#pragma once

#include <optional>
#include <string>

#include "lib/client/server.h"

namespace vesk::cmd {

// After an answer of `srv` failed to open: the line naming the server whose
// key changed and the command to review and take the new one, or nullopt
// when its key still matches (the failure is then something else).
std::optional<std::string> KeyChangedText(const client::Server& srv);

}  // namespace vesk::cmd
