// Help output of every command, built from the command tree.
#pragma once

#include <string>

#include "cmd/tree.h"

namespace vesk::cmd {

// The full help of a command: description, usage, sub-commands, flags.
std::string HelpText(const CommandSpec& command);
// The usage part only (what a parser error points to).
std::string UsageText(const CommandSpec& command);

}  // namespace vesk::cmd
