// Asking a person before a step that cannot be undone.
#pragma once

#include <string>

namespace vesk::cmd {

// True when standard input is a terminal: only then is there someone to ask.
bool AtTerminal();

// Prints question + " [y/N] " and reads one line from standard input; true
// for "y", "Y" or "yes". End of input is a no.
bool Confirm(const std::string& question);

}  // namespace vesk::cmd
