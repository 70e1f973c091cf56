// Start-up of every invocation: configuration bootstrap and repair, the
// optional settings file, the identity requirement, the fatal log line.
#include <gtest/gtest.h>

#include <regex>

#include "support/home.h"

namespace vesk::testing {
namespace {

// The dated identity error line and its advice.
const std::regex kIdentityError(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR : Create a user identity first !\n)"
                                "Create one with: vesk identity create <nickname>\n");

// Gives each test a temporary home of its own, in which the binary runs as a separate process. The
// home starts without a .vesk folder, so a test that needs one has to arrange it.
class StartupTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so an unusable home is reported once
  // with the error text of a trial run.
  void SetUp() override { ASSERT_TRUE(home_.usable()) << home_.Run({}).err; }
  std::string DefaultStorage() const { return home_.path() + "/.vesk/"; }
  TempHome home_;
};

// The bootstrap depends on the folder: without .vesk even a successful run leaves the home as it
// was.
TEST_F(StartupTest, FirstRunWithoutFolderCreatesNothing) {
  auto r = home_.Run({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(home_.Exists(".vesk"));
  EXPECT_EQ(r.err, "");
}

// Two paths show in the rows. If storage_path and chunksize are both valid, missing time-outs are
// filled in as 10 and 300. If either is missing or invalid, both are reset and no time-outs are
// added in that run: chunksize 5 also costs the custom storage path, while http_timeout 3
// survives. A rewrite drops unknown keys, so the "extra" key left in the last row proves that a
// complete file is not rewritten.
TEST_F(StartupTest, ConfigurationBootstrapAndRepair) {
  // "@" stands for the run's default storage path.
  const std::string repaired = R"({"storage_path":"@","chunksize":10000000)";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: folder only, no file
    std::string expected;             // file content after one run
  } cases[] = {
      {"missing file is written with the two defaults", std::nullopt, repaired + "}"},
      {"valid file gains the time-out defaults",
       R"({"storage_path":"/custom/","chunksize":2048,"language":"fr"})",
       R"({"storage_path":"/custom/","chunksize":2048,"http_timeout":10,"http_long_poll":300,"language":"fr"})"},
      {"keys match without regard to case and unknown keys are dropped",
       R"({"Storage_Path":"/custom/","CHUNKSIZE":4096,"not_a_setting":true})",
       R"({"storage_path":"/custom/","chunksize":4096,"http_timeout":10,"http_long_poll":300})"},
      {"invalid chunksize is repaired, other values kept",
       R"({"storage_path":"/custom/","chunksize":5,"http_timeout":3,"theme":"dark"})",
       repaired + R"(,"http_timeout":3,"theme":"dark"})"},
      {"chunksize above the limit", R"({"storage_path":"/custom/","chunksize":10485761})", repaired + "}"},
      {"missing storage path", R"({"chunksize":2048,"db_suffix":".x"})", repaired + R"(,"db_suffix":".x"})"},
      {"not JSON is replaced", "{oops", repaired + "}"},
      {"mistyped field is dropped, the rest kept", R"({"chunksize":"big","language":"fr"})",
       repaired + R"(,"language":"fr"})"},
      {"valid and complete file is left alone",
       R"({"storage_path":"/c/","chunksize":1024,"http_timeout":1,"http_long_poll":2,"extra":1})",
       R"({"storage_path":"/c/","chunksize":1024,"http_timeout":1,"http_long_poll":2,"extra":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per row, because the run leaves a configuration behind that would change the
    // next row's result.
    TempHome home;
    ::mkdir(home.file(".vesk").c_str(), 0700);
    // Without a file the folder alone remains, which is what makes the bootstrap write the
    // defaults.
    if (c.file) home.Write(".vesk/cli-config", *c.file);
    auto r = home.Run({"help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // the bootstrap prints nothing
    std::string expected = c.expected;
    // The home path is known only at run time. Rows that keep their own storage path hold no "@",
    // hence the test for npos.
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, home.path() + "/.vesk/");
    EXPECT_EQ(home.Read(".vesk/cli-config"), expected);
    EXPECT_EQ(home.Mode(".vesk/cli-config"), 0600u);
  }
}

// The rewritten file keeps the mode it had, 0640, while the backup of the old text gets 0600
// whatever the source allowed.
TEST_F(StartupTest, RepairKeepsPermissionsAndABackupOfUnreadableJson) {
  home_.Write(".vesk/cli-config", "storage_path = /mine/", 0640);
  auto r = home_.Run({"help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home_.Mode(".vesk/cli-config"), 0640u);
  EXPECT_EQ(home_.Read(".vesk/cli-config.bak"), "storage_path = /mine/");
  EXPECT_EQ(home_.Mode(".vesk/cli-config.bak"), 0600u);
}

TEST_F(StartupTest, HomeComesFromTheUserDatabaseNotTheEnvironment) {
  ::mkdir(home_.file(".vesk").c_str(), 0700);
  TempHome other;
  // HOME points at a second home for this run. The configuration must still land in the first one,
  // and the second must stay without a folder.
  auto r = home_.Run({"help"}, {.env = {{"HOME", other.path()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(home_.Exists(".vesk/cli-config"));
  EXPECT_FALSE(other.Exists(".vesk"));
}

// A settings file that is absent or cannot be parsed is not fatal: the run succeeds and merely
// leaves out the line. The absent.yaml row also shows that --config does not fall back to the file
// in HOME, which exists there.
TEST_F(StartupTest, SettingsFileLine) {
  struct Case {
    const char* name;
    std::string yaml;                 // written to $HOME/.vesk.yaml unless empty
    std::vector<std::string> args;    // "@" is replaced by the home path
    std::optional<std::string> line;  // expected line (without the home prefix), or none
  } cases[] = {
      {"no file", "", {"help"}, std::nullopt},
      {"file in HOME", "theme: dark\n", {"help"}, "Using config file: @/.vesk.yaml\n"},
      {"empty file parses", "", {"help", "--config", "@/empty.yaml"}, "Using config file: @/empty.yaml\n"},
      {"--config names the file", "a: 1\n", {"help", "--config", "@/other.yaml"}, "Using config file: @/other.yaml\n"},
      {"--config naming no file", "a: 1\n", {"help", "--config", "@/absent.yaml"}, std::nullopt},
      {"unparsable file", "a: [1, 2\n", {"help"}, std::nullopt},
      {"also for completion", "a: 1\n", {"completion", "bash"}, "Using config file: @/.vesk.yaml\n"},
      {"not with the help flag", "a: 1\n", {"identity", "--help"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // An empty text means no file at all here, so the case of a file that is present but empty
    // uses empty.yaml instead.
    if (!c.yaml.empty()) home.Write(".vesk.yaml", c.yaml);
    home.Write("other.yaml", c.yaml);
    home.Write("empty.yaml", "");
    std::vector<std::string> args;
    // Only a leading "@" is expanded, and the arguments must not depend on one elsewhere.
    for (auto a : c.args) args.push_back(a[0] == '@' ? home.path() + a.substr(1) : a);
    auto r = home.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.line) {
      std::string want = *c.line;
      // An expected line must contain "@": replace() would throw at npos.
      want.replace(want.find('@'), 1, home.path());
      // Comparing the whole stream also proves that nothing else was printed to it.
      EXPECT_EQ(r.err, want);
    } else {
      EXPECT_EQ(r.err.find("Using config file:"), std::string::npos) << r.err;
    }
  }
}

// A nullopt value removes the variable from the run's environment. The settings file is looked up
// through HOME, unlike the configuration in .vesk, so this alone ends the run with status 1.
TEST_F(StartupTest, SettingsFileNeedsHome) {
  auto r = home_.Run({"help"}, {.env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: $HOME is not defined\n");
  // With --config the environment is not consulted.
  home_.Write("s.yaml", "a: 1\n");
  r = home_.Run({"help", "--config", home_.file("s.yaml")}, {.env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Using config file: " + home_.file("s.yaml") + "\n");
}

// No row runs identity create, so one home without an identity can serve them all. The check looks
// at words and not at their role: in "-i help server" the word help is a file name and still
// exempts the run.
TEST_F(StartupTest, CommandsNeedAnIdentityUnlessAnExemptWordIsPresent) {
  struct Case { std::vector<std::string> args; bool exempt; } cases[] = {
      {{}, false},
      {{"server"}, false},

      {{"wipe"}, false},
      {{"-t"}, false},
      {{"server", "frobnicate"}, false},
      {{"--identity=identity", "server"}, false},  // a joined form is one word, not "identity"
      {{"help"}, true},
      {{"--help"}, true},  // asking for help or the version needs no identity
      {{"-h"}, true},
      {{"send", "--help"}, true},
      {{"--version"}, true},
      {{"send", "bob", "--", "-h"}, false},  // after "--" it is a message
      {{"help", "send"}, true},
      {{"completion", "bash"}, true},
      {{"identity"}, true},
      {{"server", "identity"}, true},
      {{"-i", "help", "server"}, true},  // any argument counts, even a flag's value
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = home_.Run(c.args);
    if (c.exempt) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      // regex_match has to cover the whole text, so any line before or after the two expected ones
      // fails the test. The empty standard output shows that the command printed nothing before
      // the refusal.
      EXPECT_TRUE(std::regex_match(r.err, kIdentityError)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// The word identity lets this run past the identity check, so it fails later, on the missing
// nickname. This line has the date but no ERROR label, unlike the one for a missing identity.
TEST_F(StartupTest, FatalLogLineFormat) {
  auto r = home_.Run({"identity", "create"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} nickname is required\n)"))) << r.err;
  EXPECT_EQ(r.out, "");
}

// Runs that start from an identity "Alice" in the file "alice".
class IdentityTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    auto r = home_.Run({"-i", "alice", "identity", "create", "Alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "New identity Alice created\n");
  }
};

// The creation starts in a home without .vesk and writes a fuller configuration than the help
// bootstrap: it names the identity file, adds a poll interval and sets http_timeout to 5, not the
// 10 filled into an existing file.
TEST_F(IdentityTest, FirstCreationWritesIdentityAndConfiguration) {
  EXPECT_TRUE(home_.Exists(".vesk/alice"));
  EXPECT_EQ(home_.Mode(".vesk"), 0700u);
  EXPECT_EQ(home_.Read(".vesk/cli-config"),
            R"({"identity_file":")" + DefaultStorage() + R"(alice","storage_path":")" + DefaultStorage() +
                R"(","chunksize":10000000,"server_poll_interval":30,"http_timeout":5,"http_long_poll":300})");
}

// A name without a file, such as bob, gives the same error as no identity at all. Joined forms
// select nothing and lead to veskid, which this home lacks. The plain "server" row fails too,
// although the configuration names alice as identity_file: that entry is no fallback for the flag.
TEST_F(IdentityTest, SelectionByTheLaterFlagPosition) {
  struct Case { std::vector<std::string> args; bool loads; } cases[] = {
      {{"-i", "alice", "server"}, true},
      {{"server", "--identity", "alice"}, true},
      {{"--identity", "bob", "-i", "alice", "server"}, true},
      {{"-i", "alice", "--identity", "bob", "server"}, false},
      {{"--identity=alice", "server"}, false},
      {{"-ialice", "server"}, false},
      {{"server"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = home_.Run(c.args);
    if (c.loads) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Alice user identity loaded\nserver called\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_match(r.err, kIdentityError)) << r.err;
    }
  }
}

// The exempt word removes the loading line but does not stop the command, which still runs.
TEST_F(IdentityTest, ExemptWordSilencesTheAnnouncement) {
  auto r = home_.Run({"-i", "alice", "server", "help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "server called\n");
}

// The environment variable replaces the password for this one run. A wrong password gets its own
// message with the file's path, not the advice to create an identity.
TEST_F(IdentityTest, WrongPasswordIsReportedWithItsFile) {
  auto r = home_.Run({"-i", "alice", "server"}, {.env = {{"VESK_IDENTITY_PASSWORD", "not the one"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(".vesk/alice cannot be opened: wrong password"), std::string::npos) << r.err;
}

// Refusing to overwrite counts as success with status 0, and the message names the loaded Alice,
// not the requested Bob.
TEST_F(IdentityTest, CreateWithoutForceKeepsTheLoadedIdentity) {
  const std::string before = home_.Read(".vesk/alice");
  auto r = home_.Run({"-i", "alice", "identity", "create", "Bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Identity Alice already exists in " + DefaultStorage() +
                       "alice; nothing changed (--force replaces it, and its contacts are lost)\n");
  // The content is compared as a whole, so even a rewrite with different bytes would be noticed.
  EXPECT_EQ(home_.Read(".vesk/alice"), before);

  r = home_.Run({"-i", "alice", "identity", "create", "Bob", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "New identity Bob created\n");
  // A new process loads the file again, which proves that --force replaced what is stored and not
  // just what was printed.
  r = home_.Run({"-i", "alice", "server"});
  EXPECT_EQ(r.out, "Bob user identity loaded\nserver called\n");
}

}  // namespace
}  // namespace vesk::testing
