// The completion scripts complete the real tree: bash runs the script's
// completion function on typed words; zsh and fish check its syntax when
// those shells are installed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/home.h"

namespace vesk::testing {
namespace {

// Tests the completion scripts as a shell would use them: Script has vesk print one and saves it
// to a file, and Shell or a direct run hands that file to the shell. For bash the completion
// function is called with the variables that bash itself would fill in; zsh and fish only parse
// their scripts. Each test has its own TempHome, and SetUp stops the test if that is not usable.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.usable()) << home_.Run({}).err; }
  std::string Script(const std::string& shell) {
    // The status is checked with EXPECT because a function that returns a value cannot use ASSERT.
    auto r = home_.Run({"completion", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    home_.Write("vesk." + shell, r.out);
    return home_.file("vesk." + shell);
  }
  // Runs cmd with /bin/sh and returns its output.
  std::string Shell(const std::string& cmd) {
    RunResult r = home_.Run({"-c", cmd}, {.binary = "/bin/bash"});
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    return r.out;
  }
  TempHome home_;
};

TEST_F(CompletionTest, BashCompletesCommandsFlagsAndValues) {
  const std::string script = Script("bash");
  // The last word is the one being completed. An empty one means that the cursor stands after a
  // blank, where all candidates are offered. The expected text also fixes their order.
  struct Case { std::vector<std::string> words; std::string expected; } cases[] = {
      {{"vesk", ""}, "completion contact help history identity invitation longpoll queue send sendFile server server-invitation wipe"},
      {{"vesk", "ser"}, "server server-invitation"},
      {{"vesk", "server", "list", ""}, "known messaging owned"},
      {{"vesk", "server", "frobnicate", ""}, ""},
      {{"vesk", "-i", "alice", "ide"}, "identity"},
      {{"vesk", "--config", "x.yaml", "identity", "c"}, "create"},
      {{"vesk", "send", "--s"}, "--serverpath"},
      {{"vesk", "send", "-"}, "--serverpath -p --identity -i --config --json --help -h"},
      {{"vesk", "--t"}, ""},  // accepted, never offered
      {{"vesk", "server-invitation", "get", "--"}, "--accept --my-nickname --format --identity --config --json --help"},
      {{"vesk", "invitation", "create", "--output", ""}, "qr file"},
      {{"vesk", "server-invitation", "create", "--format", "s"}, "srv"},
      {{"vesk", "help", "server", "l"}, "list"},
      {{"vesk", "help", "-"}, "--identity -i --config --json --help -h"},
      {{"vesk", "completion", ""}, "bash fish zsh"},
  };
  for (const auto& c : cases) {
    std::string words;
    // Single quotes keep an empty word as an array element of its own; the words themselves must
    // not contain a single quote.
    for (const auto& w : c.words) words += " '" + w + "'";
    // COMP_CWORD is the index of the last word: for vesk, server, list and an empty word it is 3.
    // The final echo joins the candidates with blanks, so no candidates give just a newline.
    std::string cmd = "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                      std::to_string(c.words.size() - 1) + "; _vesk; echo \"${COMPREPLY[*]}\"";
    EXPECT_EQ(Shell(cmd), c.expected + "\n") << words;
  }
  // Calling _vesk by hand does not show that it is registered; "complete -p" fails when vesk has
  // no completion.
  EXPECT_NE(Shell("source '" + script + "'; complete -p vesk"), "");
}

TEST_F(CompletionTest, ZshAndFishScriptsParse) {
  struct Case { const char* shell; const char* binary; } cases[] = {{"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}};
  std::string missing;
  for (const auto& c : cases) {
    // Made before looking for the shell, so the command that prints the script is exercised even
    // where the shell is missing.
    const std::string script = Script(c.shell);
    if (::access(c.binary, X_OK) != 0) {
      missing += std::string(" ") + c.binary;
      continue;
    }
    // With -n the shell reads the script and reports syntax errors without executing it.
    RunResult r = home_.Run({"-n", script}, {.binary = c.binary});
    EXPECT_EQ(r.status, 0) << c.shell << ": " << r.err;
  }
  // A script no shell read is not a passed check (scripts/setup installs both).
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

TEST_F(CompletionTest, LostOutputIsAFailure) {
  // Every write to /dev/full fails for lack of space. Bash is needed for the redirection, and
  // stderr is left alone so that the message can be read.
  RunResult r = home_.Run({"-c", std::string("'") + VESK_BIN + "' completion bash > /dev/full"}, {.binary = "/bin/bash"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("write standard output: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk::testing
