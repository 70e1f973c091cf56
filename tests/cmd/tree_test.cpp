// The command table as data: what the parser, the help and the manual pages
// all rely on when a row is added.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cmd/tree.h"

namespace vesk::cmd {
namespace {

TEST(CommandTableTest, EveryRowRunsSomethingUnderAKnownParentWithDistinctFlags) {
  std::set<std::string> seen;
  for (const CommandSpec& c : CommandTree()) {
    SCOPED_TRACE(CommandLine(c.path));
    EXPECT_NE(c.run, nullptr) << "a row without an action ends every run of it with an internal error";
    EXPECT_TRUE(seen.insert(c.path).second) << "two rows for one command";
    // The parser is built in table order: a parent must come first.
    if (!c.path.empty()) {
      EXPECT_TRUE(seen.contains(c.Parent())) << "parent missing or listed later";
      EXPECT_EQ(c.Name(), c.path.substr(c.path.rfind(' ') + 1)) << "usage line names another command";
    }

    // One value per name reaches the action: a name or letter used twice on
    // one command (the parser's own help flag included) would hide a flag.
    std::set<std::string> names = {"help"};
    std::set<char> letters = {'h'};
    std::vector<FlagSpec> flags = InheritedFlags(c.path);
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    for (const FlagSpec& f : flags) {
      EXPECT_TRUE(names.insert(f.name).second) << "--" << f.name;
      if (f.shortName) {
        EXPECT_TRUE(letters.insert(f.shortName).second) << "-" << f.shortName;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::cmd
