// The front end's entry: home directory, configuration bootstrap, identity
// selection, then one command chosen by the parser.
#pragma once

namespace vesk::cmd {

// Runs one invocation and ends the process: 0 when the command did what was
// asked, 1 on a fatal error, a parser error or a missing identity.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace vesk::cmd
