// The command table: every command's path, usage line, help texts, flags and
// the action that runs it. The parser, the help output, the completion scripts
// and the manual pages are all built from this one table, so they cannot
// disagree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::cmd {

struct Invocation;  // commands.h
// Runs one command; see commands.h for what an action may rely on.
using Action = void (*)(const Invocation&);

enum class FlagType { String, Bool };

struct FlagSpec {
  std::string name;       // long name, without "--"
  char shortName = 0;     // one-letter form, 0 when there is none
  FlagType type = FlagType::String;
  std::string defaultValue;  // "" for strings without default, "false" for booleans
  std::string help;
  bool inherited = false;    // also accepted by every sub-command
  std::string choices;       // values completion offers, space-separated; any value is still accepted
  bool hidden = false;       // accepted, but left out of help, completion and manual pages
};

struct CommandSpec {
  std::string path;   // words from the root: "" for the root, "server list known"
  std::string usage;  // usage line; its first word is the command's name
  std::string shortHelp;
  std::optional<std::string> longHelp;
  std::vector<FlagSpec> flags;  // registered on this command
  Action run = nullptr;

  std::string Name() const;    // first word of the usage line
  std::string Parent() const;  // path of the parent ("" for top-level commands)
  // How many positional words the usage line names ("<a>" and "[b]" count
  // one each, whatever their spaces), or -1 when its last one ends in "...".
  int MaxArgs() const;
};

// Every command, parents before their children, siblings in declaration order.
const std::vector<CommandSpec>& CommandTree();
// The command at path, or nullptr.
const CommandSpec* FindCommand(const std::string& path);
// Direct sub-commands of path, sorted by name.
std::vector<const CommandSpec*> Children(const std::string& path);
// Flags inherited from the ancestors of path (not those registered on it).
std::vector<FlagSpec> InheritedFlags(const std::string& path);
// The flags of a command that help, completion and manual pages show.
std::vector<FlagSpec> VisibleFlags(const std::vector<FlagSpec>& flags);
// "vesk" followed by the path's words.
std::string CommandLine(const std::string& path);

}  // namespace vesk::cmd
