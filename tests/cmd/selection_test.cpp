/*
 * Checks three functions that read the raw argument vector: one turns it into an identity file
 * path, the other two answer yes or no about its words. A row holds a whole command line with the
 * program name at index 0, and its words label a failure. The rows share no state, so their order
 * does not matter.
 */
#include "cmd/selection.h"

#include <gtest/gtest.h>

namespace vesk::cmd {
namespace {

// The path is the storage string with the selected name put straight behind it, or veskid if
// nothing is selected. When both spellings occur, the one standing later wins: --identity a -i b
// gives b.
TEST(IdentitySelection, FileNameFromTheRawArguments) {
  struct Case { std::vector<std::string> argv; std::string storage, path; } cases[] = {
      {{"vesk"}, "/h/.vesk/", "/h/.vesk/veskid"},
      {{"vesk", "-i", "alice", "identity", "create", "Alice"}, "/h/.vesk/", "/h/.vesk/alice"},
      {{"vesk", "send", "bob", "hi", "--identity", "alice"}, "/h/.vesk/", "/h/.vesk/alice"},
      {{"vesk", "--identity", "a", "-i", "b"}, "/h/.vesk/", "/h/.vesk/b"},
      {{"vesk", "-i", "b", "--identity", "a"}, "/h/.vesk/", "/h/.vesk/a"},
      {{"vesk", "-i", "a", "-i", "b"}, "/h/.vesk/", "/h/.vesk/a"},  // the first of each spelling counts
      {{"vesk", "--identity=alice"}, "/h/.vesk/", "/h/.vesk/veskid"},
      {{"vesk", "-ialice"}, "/h/.vesk/", "/h/.vesk/veskid"},
      {{"vesk", "server", "-i"}, "/h/.vesk/", "/h/.vesk/veskid"},  // no value: nothing selected
      {{"vesk", "-i", "alice"}, "/data/vesk", "/data/veskalice"},  // no separator is added
      {{"vesk", "-i", "../elsewhere"}, "/h/.vesk/", "/h/.vesk/../elsewhere"},
      {{"vesk"}, "", "veskid"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(IdentityFilePath(c.storage, c.argv), c.path) << joined;
  }
}

// Words are compared whole and with case, at any position after index 0, so even a message reading
// help exempts the run.
TEST(IdentitySelection, ExemptWords) {
  struct Case { std::vector<std::string> argv; bool exempt; } cases[] = {
      {{"vesk"}, false},
      {{"vesk", "send", "bob", "help"}, true},
      {{"vesk", "identity", "create", "Al"}, true},
      {{"vesk", "completion", "bash"}, true},
      {{"vesk", "--help"}, false},
      {{"vesk", "Help"}, false},
      {{"vesk", "send", "bob", "helpful"}, false},
      {{"help"}, false},  // the program name is not an argument
  };
  // back() needs a non-empty vector, so a row must hold at least the program name.
  for (const auto& c : cases) EXPECT_EQ(HasExemptWord(c.argv), c.exempt) << c.argv.back();
}

// The flag has to match as a whole word: -help and --helpme do not count.
TEST(IdentitySelection, HelpAndVersionNeedNoIdentity) {
  struct Case { std::vector<std::string> argv; bool asks; } cases[] = {
      {{"vesk", "--help"}, true},
      {{"vesk", "-h"}, true},
      {{"vesk", "server", "add", "--help"}, true},
      {{"vesk", "--version"}, true},
      {{"vesk", "send", "bob", "--", "--help"}, false},  // after "--" it is the message
      {{"vesk", "send", "bob", "-help"}, false},
      {{"vesk", "send", "bob", "--helpme"}, false},
      {{"-h"}, false},  // the program name is not an argument
  };
  for (const auto& c : cases) EXPECT_EQ(AsksForHelp(c.argv), c.asks) << c.argv.back();
}

}  // namespace
}  // namespace vesk::cmd
