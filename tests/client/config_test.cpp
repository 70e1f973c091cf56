/*
 * Checks how the client configuration is saved, loaded, validated and given time-out defaults, how
 * it keeps passwords in memory, and what range the random helpers draw from. The fixture works on
 * the one object GetConfig() returns, so it is reset before and after each test, and each test
 * gets its own temporary folder. Most load tests write a JSON text, call Load, then look at the
 * fields and at the file again, because a load may itself rewrite the file.
 */
#include "lib/client/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "lib/util/files.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

// Every persistent field back to zero and no password buffers, so each test
// starts from the state GetConfig() creates.
void ResetConfig(Config& c) {
  c.SavePassword = false;
  c.SavedPassword = c.PasswordTip = c.PasswordTipUnlock = c.IdentityFile = c.StoragePath = "";
  c.MaxIdsPerUser = c.MsgDbRollingPeriod = c.Chunksize = c.DbSize = 0;
  c.UserAgent = "";
  c.ServerPollInterval = c.HttpTimeOut = c.HttpLongPoll = 0;
  c.LastOpenChat = c.DefaultNotificationSound = c.DefaultNotificationVibe = c.DefaultNotificationLEDColor = "";
  c.SoundNotificationEnable = c.NotificationVibeEnable = c.NotificationLEDEnable = c.VisualNotificationEnable = false;
  c.VisualNotificationModes = "";
  c.PrivateChatNotificationsEnable = c.GroupChatNotificationsEnable = c.ChannelNotificationsEnable = false;
  c.Language = c.Theme = c.DbSuffix = "";
  c.FingerprintEnable = c.ShowFavoriteContacts = c.NightModeEnable = false;
  // The identity and the password buffers are not plain fields, so they are dropped through their
  // own calls.
  c.SetIdentity(nullptr);
  c.Clean();
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/vesk-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cli-config";
    ResetConfig(cfg());
  }
  void TearDown() override {
    ResetConfig(cfg());
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static Config& cfg() { return GetConfig(); }
  void WriteConfig(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(path_, text, 0600)); }
  // The fallback text makes an unreadable file show up as an ordinary mismatch in the comparisons
  // below.
  std::string ReadConfig() { return ReadFileString(path_).value_or("<missing>"); }
  mode_t Mode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    // Masks off the file type bits, leaving only the permissions to compare.
    return st.st_mode & 0777;
  }

  std::string dir_, path_;
};

TEST_F(ConfigTest, SaveWritesTableOrderAndOmitsZeroValues) {
  auto& c = cfg();
  // Set in scrambled order; the file must follow the field order regardless.
  c.DbSuffix = ".db";
  c.PrivateChatNotificationsEnable = true;
  c.VisualNotificationModes = "m";
  c.HttpLongPoll = 300;
  c.Chunksize = 10000000;
  c.StoragePath = "/h/.vesk/";
  c.IdentityFile = "/h/.vesk/veskid";
  c.SavePassword = true;
  c.MaxIdsPerUser = -1;  // negative is not zero: kept
  ASSERT_TRUE(c.Save(path_));
  // The text is compared byte for byte, so key spelling, order and the absence of white space all
  // count. Fields still at zero, false or empty, such as http_timeout here, must not appear.
  EXPECT_EQ(ReadConfig(),
            R"({"save_password":true,"identity_file":"/h/.vesk/veskid","storage_path":"/h/.vesk/",)"
            R"("max_ids_per_user":-1,"chunksize":10000000,"http_long_poll":300,"visual_notifiaction_modes":"m",)"
            R"("private_chat_notifiactions_enable":true,"db_suffix":".db"})");

  ResetConfig(c);
  ASSERT_TRUE(c.Save(path_));
  EXPECT_EQ(ReadConfig(), "{}");
}

TEST_F(ConfigTest, LoadMatchesKeysIgnoringCaseAndDropsUnknownKeysAtNextSave) {
  // The storage path and chunk size are valid and both time-outs are usable, so Load succeeds
  // without replacing a value. The unknown key holds an object, so a whole nested value has to be
  // skipped.
  WriteConfig(R"({"STORAGE_PATH":"/s/","ChunkSize":2048,"Http_Timeout":7,"http_long_poll":9,)"
              R"("Language":"fr","night_mode_enable":true,"no_such_key":{"x":1}})");
  ASSERT_TRUE(cfg().Load(path_));
  EXPECT_EQ(cfg().StoragePath, "/s/");
  EXPECT_EQ(cfg().Chunksize, 2048);
  EXPECT_EQ(cfg().HttpTimeOut, 7);
  EXPECT_EQ(cfg().HttpLongPoll, 9);
  EXPECT_EQ(cfg().Language, "fr");
  EXPECT_TRUE(cfg().NightModeEnable);
  ASSERT_TRUE(cfg().Save(path_));
  // Keys come back in their lower-case spelling whatever the case they were read in, and
  // no_such_key is gone.
  EXPECT_EQ(ReadConfig(),
            R"({"storage_path":"/s/","chunksize":2048,"http_timeout":7,"http_long_poll":9,"language":"fr","night_mode_enable":true})");
}

TEST_F(ConfigTest, LoadKeepsFieldsAbsentFromTheFile) {
  cfg().IdentityFile = "/keep/me";
  cfg().Theme = "dark";
  // The file leaves out identity_file but names theme with an empty value; only the second may
  // change its field.
  WriteConfig(R"({"storage_path":"/s/","chunksize":4096,"http_timeout":5,"http_long_poll":300,"theme":""})");
  ASSERT_TRUE(cfg().Load(path_));
  EXPECT_EQ(cfg().IdentityFile, "/keep/me");
  EXPECT_EQ(cfg().Theme, "");  // present in the file, so decoded even though empty
}

TEST_F(ConfigTest, Validate) {
  // An empty error means the pair is valid. Both limits are inclusive: 1024 and 10485760 (10 *
  // 1024 * 1024) pass, while 1023 and 10485761 fail.
  struct Case { std::string storage; int64_t chunk; std::string error; } cases[] = {
      {"/s/", 1024, ""},
      {"/s/", 10485760, ""},
      {"/s/", 1023, "chunksize must be between 1KB and 10MB, got 1023"},
      {"/s/", 10485761, "chunksize must be between 1KB and 10MB, got 10485761"},
      {"/s/", 0, "chunksize must be between 1KB and 10MB, got 0"},
      {"/s/", -3, "chunksize must be between 1KB and 10MB, got -3"},
      {"", 2048, "storage_path is required"},
      {"", 5, "storage_path is required"},  // the storage path is checked first
  };
  for (const auto& c : cases) {
    cfg().StoragePath = c.storage;
    cfg().Chunksize = c.chunk;
    auto st = cfg().Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.chunk;
    } else {
      ASSERT_FALSE(st) << c.chunk;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST_F(ConfigTest, LoadFailuresAndWhatTheyLeaveBehind) {
  // Each case fails at a different stage. JSON that does not parse changes nothing: the text
  // without its closing brace leaves 42 and "xx" although it holds other values. A value of the
  // wrong type skips just its own field: with chunksize 2048.5 the 42 stays, but language still
  // becomes "fr". Values that parse but fail validation stay in the object, as 1023 does.
  struct Case {
    const char* name;
    std::string file;  // "" = no file at all
    std::string error;  // exact text, or a prefix when ending in '*'
    int64_t chunk;  // Chunksize after the failed load (starts at 42, itself invalid)
    std::string language;  // Language after the failed load (starts at "xx")
  } cases[] = {
      {"missing file", "", "open " + path_ + ": no such file or directory", 42, "xx"},
      {"malformed json", R"({"chunksize":2048,"language":"fr")", "*", 42, "xx"},
      {"not an object", R"([1,2])", "json: cannot unmarshal array into config", 42, "xx"},
      {"wrong type keeps only that field", R"({"chunksize":"big","language":"fr","storage_path":"/s/"})",
       "json: cannot unmarshal string into field chunksize of type int64", 42, "fr"},
      {"fractional integer", R"({"chunksize":2048.5,"language":"fr"})", "*", 42, "fr"},
      {"bool for string", R"({"language":true,"chunksize":2048})", "*", 2048, "xx"},
      {"missing chunksize is invalid", R"({"storage_path":"/s/","language":"fr"})",
       "invalid config: chunksize must be between 1KB and 10MB, got 42", 42, "fr"},
      {"invalid values stay decoded", R"({"storage_path":"/s/","chunksize":1023,"language":"fr"})",
       "invalid config: chunksize must be between 1KB and 10MB, got 1023", 1023, "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed load can leave decoded fields behind, so each case starts afresh. The 42 lies below
    // the allowed minimum, so a file without chunksize fails validation on the value already
    // there.
    ResetConfig(cfg());
    cfg().Chunksize = 42;
    cfg().Language = "xx";
    // Removes the previous case's file; when there is none, remove just returns false.
    fs::remove(path_);
    if (!c.file.empty()) WriteConfig(c.file);
    auto st = cfg().Load(path_);
    ASSERT_FALSE(st);
    // A lone "*" skips the comparison of the text; the load must still fail and leave the listed
    // fields.
    if (c.error != "*") {
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(cfg().Chunksize, c.chunk);
    EXPECT_EQ(cfg().Language, c.language);
    // Time-out defaults are only applied by a successful load.
    EXPECT_EQ(cfg().HttpTimeOut, 0);
    EXPECT_EQ(cfg().HttpLongPoll, 0);
    if (!c.file.empty()) {  // a failed load never rewrites
      EXPECT_EQ(ReadConfig(), c.file);
    }
  }
}

TEST_F(ConfigTest, InvalidConfigKeepsTheValidationErrorAsCause) {
  // The chunk size is valid, so the missing storage path is the one thing left to reject.
  WriteConfig(R"({"chunksize":2048})");
  auto st = cfg().Load(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid config: storage_path is required");
  // Asserted first, since the next line dereferences the cause. The outer text carries the
  // "invalid config: " prefix, the cause does not.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "storage_path is required");
}

TEST_F(ConfigTest, LoadAppliesTimeOutDefaultsAndWritesThemBack) {
  // The two values are defaulted independently. A http_timeout of 0 or -5 becomes 10, while 3 is
  // kept; a http_long_poll of 0 or 1 becomes 300, while 2 is kept.
  struct Case { std::string timeouts; int64_t timeout, longPoll; std::string written; } cases[] = {
      {"", 10, 300, R"("http_timeout":10,"http_long_poll":300)"},
      {R"(,"http_timeout":-5,"http_long_poll":1)", 10, 300, R"("http_timeout":10,"http_long_poll":300)"},
      {R"(,"http_timeout":0,"http_long_poll":2)", 10, 2, R"("http_timeout":10,"http_long_poll":2)"},
      {R"(,"http_timeout":3,"http_long_poll":0)", 3, 300, R"("http_timeout":3,"http_long_poll":300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeouts);
    ResetConfig(cfg());
    // Each non-empty timeouts text starts with its own comma, so it can be joined on here; the
    // empty one leaves both keys out.
    WriteConfig(R"({"storage_path":"/s/","chunksize":2048)" + c.timeouts + "}");
    ASSERT_TRUE(cfg().Load(path_));
    EXPECT_EQ(cfg().HttpTimeOut, c.timeout);
    EXPECT_EQ(cfg().HttpLongPoll, c.longPoll);
    // No Save is called here: Load itself put the resulting values in the file.
    EXPECT_EQ(ReadConfig(), R"({"storage_path":"/s/","chunksize":2048,)" + c.written + "}");
  }
}

TEST_F(ConfigTest, LoadWithBothTimeOutsSetDoesNotRewriteTheFile) {
  // The unknown key is the marker: a save would drop it, so finding the text unchanged shows that
  // Load did not write.
  const std::string text = R"({"storage_path":"/s/","chunksize":2048,"http_timeout":5,"http_long_poll":300,"extra":1})";
  WriteConfig(text);
  ASSERT_TRUE(cfg().Load(path_));
  EXPECT_EQ(ReadConfig(), text);
}

TEST_F(ConfigTest, SavePermissionsAndFailures) {
  cfg().StoragePath = "/s/";
  // A fixed umask makes the permissions independent of the environment the tests run in. It
  // applies to the whole process, so the old one is put back afterwards.
  mode_t old = ::umask(022);
  ASSERT_TRUE(cfg().Save(path_));
  EXPECT_EQ(Mode(), 0600u);

  // A new file gets 0600, but saving over an existing one keeps the mode it has, here 0640, while
  // the content is replaced.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  cfg().Chunksize = 2048;
  ASSERT_TRUE(cfg().Save(path_));
  EXPECT_EQ(Mode(), 0640u);
  EXPECT_EQ(ReadConfig(), R"({"storage_path":"/s/","chunksize":2048})");
  ::umask(old);

  // No folder is created for the file.
  auto st = cfg().Save(dir_ + "/absent/cli-config");
  EXPECT_FALSE(st);
  EXPECT_FALSE(FileExists(dir_ + "/absent"));
}

TEST_F(ConfigTest, MemoryPassword) {
  auto& c = cfg();
  auto none = c.GetMemPass();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "password not set");

  ASSERT_TRUE(c.SetMemPass("first"));
  // Setting a password again replaces the first one rather than adding to it.
  ASSERT_TRUE(c.SetMemPass("second"));
  EXPECT_EQ(c.GetMemPass().value_or("?"), "second");

  // The password never reaches the file.
  c.StoragePath = "/s/";
  ASSERT_TRUE(c.Save(path_));
  // Searches for the password currently held, the one a leak would write.
  EXPECT_EQ(ReadConfig().find("second"), std::string::npos);

  // Clean drops every buffer but leaves the settings alone.
  c.AddAdditionalPassword("extra");
  c.Clean();
  EXPECT_FALSE(c.GetMemPass());
  EXPECT_TRUE(c.GetAdditionalPasswords().value().empty());
  EXPECT_EQ(c.StoragePath, "/s/");
}

TEST_F(ConfigTest, AdditionalPasswords) {
  auto& c = cfg();
  for (const char* p : {"a", "b", "c"}) c.AddAdditionalPassword(p);
  EXPECT_EQ(c.GetAdditionalPasswords().value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.GetAdditionalPasswordAt(2).value_or("?"), "c");
  // With three entries the valid indexes are 0 to 2, so -1 and 3 are the nearest ones outside. A
  // refused removal must also leave the list as it was, which the removal below relies on.
  for (int64_t bad : {-1, 3}) {
    EXPECT_EQ(c.GetAdditionalPasswordAt(bad).error().text(), "index out of range") << bad;
    EXPECT_EQ(c.RemoveAdditionalPasswordAt(bad).error().text(), "index out of range") << bad;
  }
  // Later entries move down by one, so "b" is now at index 0; an index obtained before a removal
  // may name another entry after it.
  ASSERT_TRUE(c.RemoveAdditionalPasswordAt(0));
  EXPECT_EQ(c.GetAdditionalPasswords().value(), (std::vector<std::string>{"b", "c"}));
  c.ClearAdditionalPasswords();
  EXPECT_TRUE(c.GetAdditionalPasswords().value().empty());
  EXPECT_EQ(c.GetAdditionalPasswordAt(0).error().text(), "index out of range");
}

// The fixture's reset has set the identity to null, so there is nothing to save.
TEST_F(ConfigTest, SaveIdentityWithoutIdentityFails) { EXPECT_FALSE(cfg().SaveIdentity()); }

TEST(ConfigSingleton, ConcurrentFirstUseYieldsOneInstance) {
  std::vector<Config*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and each thread writes only its
  // own element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &GetConfig(); });
  // Joining before the read makes every stored pointer visible to this thread.
  for (auto& t : threads) t.join();
  for (Config* p : seen) EXPECT_EQ(p, &GetConfig());
}

TEST(DecoyRandom, DrawsStayInRangeAndVary) {
  // A bound of 1 leaves 0 as the only result, and a bound of 0 gives 0 as well instead of failing.
  EXPECT_EQ(RandomIntn(1), 0);
  EXPECT_EQ(RandomIntn(0), 0);
  std::set<int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = RandomIntn(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    values.insert(v);
  }
  // For even draws, the chance that 2000 of them miss one of the ten values is below 1e-90, so a
  // failure here points to the generator and not to bad luck.
  EXPECT_EQ(values.size(), 10u);
  std::set<uint64_t> wide;
  for (int i = 0; i < 100; ++i) wide.insert(RandomUint64());
  // Among 100 even 64-bit draws a repeat has a chance of about 3e-16, so any duplicate counts as a
  // failure.
  EXPECT_EQ(wide.size(), 100u);
}

}  // namespace
}  // namespace vesk::client
