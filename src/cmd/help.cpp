/*
 * Builds the help texts as strings from the command specifications and prints them for `vesk
 * help`. HelpText puts the description in front of UsageText, which lays out the usage lines, the
 * sub-commands and, through FlagBlock, the flags. RunHelp walks down the command tree from the
 * root, one word per level, and exits with status 1 when a word names nothing at the root.
 */
#include "cmd/help.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmd/commands.h"

namespace vesk::cmd {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// One flag as "  -p, --serverpath string" and its description.
std::pair<std::string, std::string> FlagColumns(const FlagSpec& f) {
  // Both prefixes are eight characters wide, so the long names line up whether or not a flag has a
  // short letter.
  std::string left = f.shortName ? std::string("  -") + f.shortName + ", --" : std::string("      --");
  left += f.name;
  if (f.type == FlagType::String) left += " string";
  std::string right = f.help;
  if (f.type == FlagType::String && !f.defaultValue.empty()) right += " (default \"" + f.defaultValue + "\")";
  return {left, right};
}

// Takes the flags by value, so sorting them by name leaves the caller's list alone.
std::string FlagBlock(std::vector<FlagSpec> flags) {
  std::sort(flags.begin(), flags.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : flags) {
    rows.push_back(FlagColumns(f));
    width = std::max(width, rows.back().first.size());
  }
  std::string out;
  // width is the longest left column, so the unsigned subtraction cannot wrap. With a longest of
  // 25, a left column of 20 gets 8 spaces and the longest itself 3.
  for (const auto& [left, right] : rows) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace

std::string UsageText(const CommandSpec& c) {
  // The root has no parent to name, so its usage stands alone.
  const std::string useLine = c.path.empty() ? c.usage : CommandLine(c.Parent()) + " " + c.usage;
  auto children = Children(c.path);
  std::string out = "Usage:\n  " + useLine + " [flags]\n";
  if (!children.empty()) out += "  " + CommandLine(c.path) + " [command]\n";

  if (!children.empty()) {
    size_t width = 0;
    for (auto* ch : children) width = std::max(width, ch->Name().size());
    out += "\nAvailable Commands:\n";
    for (auto* ch : children) out += "  " + ch->Name() + std::string(width - ch->Name().size() + 2, ' ') + ch->shortHelp + "\n";
  }

  std::vector<FlagSpec> local = VisibleFlags(c.flags);
  // The --help line is added here for each command; FlagBlock then sorts it in among the others.
  local.push_back({"help", 'h', FlagType::Bool, "false", "help for " + c.Name(), false, ""});
  out += "\nFlags:\n" + FlagBlock(local);
  auto inherited = VisibleFlags(InheritedFlags(c.path));
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagBlock(inherited);

  if (!children.empty())
    out += "\nUse \"" + CommandLine(c.path) + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string HelpText(const CommandSpec& c) {
  // The description is trimmed so that exactly one blank line separates it from "Usage:".
  std::string description = TrimRight(c.longHelp ? *c.longHelp : c.shortHelp);
  return description + "\n\n" + UsageText(c);
}

// `vesk help [command words]`: the help of the command the words name.
void RunHelp(const Invocation& in) {
  const CommandSpec* target = FindCommand("");
  for (const auto& word : in.args) {
    const CommandSpec* next = nullptr;
    for (auto* child : Children(target->path))
      if (child->Name() == word) next = child;
    if (!next) {
      if (target->path.empty()) {
        std::fprintf(stderr, "Unknown help topic \"%s\"\n\n%s", word.c_str(), UsageText(*target).c_str());
        std::exit(1);
      }
      break;  // like a group command, ignore words below a known command
    }
    target = next;
  }
  std::fputs(HelpText(*target).c_str(), stdout);
}

}  // namespace vesk::cmd
