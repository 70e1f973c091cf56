// What every command action sees: its Invocation and the shared helpers.
//
// How the front end is put together:
//   main.cpp        calls Execute() and nothing else.
//   root.cpp        Execute(): home directory, configuration bootstrap, identity
//                   selection, parsing, the settings file (initConfig), dispatch.
//   tree.cpp        the command table: per command its usage line, help texts,
//                   flags and action. Parser, help, completion scripts and
//                   manual pages are all built from it.
//   help.cpp        help output; completion.cpp: bash, zsh and fish scripts.
//   log.h           the dated log line and Fatal (status 1).
//   selection.h     which identity file an invocation uses, and the exempt words.
//   <command>.cpp   one action per file (identityCreate.cpp, serverAdd.cpp, ...),
//                   declared beside the table in tree.cpp.
//
// Adding a command: write its action `void RunX(const Invocation&)` in a file
// of its own, and add its row (path, usage, help, flags, action) with the
// action's declaration to tree.cpp.
//
// An action receives an Invocation: the command's positional words (`args`,
// exactly as typed, possibly fewer or more than its usage line names: checking
// them is the action's job) and its parsed flags, read by their long names. It
// prints its own output. Returning means success: the process exits with
// status 0. On failure an action ends the process itself, normally with
// Fatal() (status 1).
//
// At the time an action runs, the configuration is loaded (GetConfig()) and the
// identity selection has run: GetConfig().GetIdentity() is the current identity,
// or nullptr when an exempt word let the invocation through without one (use
// RequireIdentity() when the command needs it).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tree.h"
#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/error.h"

namespace vesk::cmd {

using Args = std::vector<std::string>;

// One run of one command, as the parser understood it.
struct Invocation {
  const CommandSpec& command;
  Args args;
  // Every flag the command accepts (its own and the inherited ones), by long
  // name; booleans as "true" or "false".
  std::map<std::string, std::string> flags;

  // The value of a string flag of this command. Asking for a flag the command
  // does not have is a programming error and ends the run (status 1).
  const std::string& Str(const std::string& name) const;
  // The value of a boolean flag of this command (same rule).
  bool Bool(const std::string& name) const;
};

// ---- Shared helpers (root.cpp) ----

// The current user's home directory from the system user database (not $HOME).
Result<std::string> HomeDir();
// Keeps an identity alive for the rest of the run (the configuration only
// holds a plain pointer to its current identity).
void HoldIdentity(std::shared_ptr<client::Identity> identity);
// The current identity; without one, prints the identity error and exits 1.
client::Identity& RequireIdentity();
// The run's context (client/context.h) for the current identity, read from
// the configuration once; ends the run as RequireIdentity does without one.
const client::Context& RequireContext();

// Edit distance between two words (insertions, deletions, substitutions and
// swaps of neighbours), without regard to letter case: how far a typo is.
size_t Distance(const std::string& a, const std::string& b);

}  // namespace vesk::cmd
