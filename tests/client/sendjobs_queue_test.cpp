// Queue rows as PushSendJob writes them, read back through SQLite.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/msgdb_testutil.h"
#include "lib/client/sendjobs.h"
#include "lib/util/json.h"
#include "lib/util/time.h"

namespace vesk::client {
namespace {

using testutil::queryRows;
using testutil::ScratchDir;

// Fills the secret fields with text that can be searched for: both private keys contain the word
// "private" and the public values do not, so one search of a stored row shows whether a private
// key got in. Keep that word out of the URLs passed here, since the URL becomes part of the public
// values too.
Server makeServer(const std::string& url, const std::string& login, const std::string& password) {
  Server s;
  s.Name = url;
  s.Url = url;
  s.Login = login;
  s.Password = password;
  s.PublicKey = "server-key-of-" + url;
  s.UserKp = KeyPair{"user-public-" + url, "user-private-" + url, Time::FromUnix(1700000000)};
  s.ManagerKp = KeyPair{"manager-public-" + url, "manager-private-" + url, Time::FromUnix(1700000000)};
  return s;
}

// Sets no servers and no timeout, so the row relies on the defaults of SendJob; a push accepts
// such a job.
SendJob jobFor(const std::string& queue, const std::string& file) {
  SendJob job;
  job.Queue = queue;
  job.File = file;
  return job;
}

// The mask drops the file type bits, so a directory's 040700 compares equal to 0700, while setuid,
// setgid and sticky bits would still show. If stat fails, the zeroed struct yields 0 and the test
// goes on with a recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Status goes in as sent, yet the row must start at 0 with no sent_at: a push stores a fresh
// pending job whatever state the caller's record carries.
TEST(SendQueuePush, FirstPushCreatesFolderFileTableAndRowOne) {
  ScratchDir dir("queue");
  SendJob job;
  job.Queue = "5d1c3f3e-0000-4000-8000-000000000001";
  job.File = dir.str() + "/outbox/ack_x";
  job.Servers = {makeServer("http://127.0.0.1:1", "", "")};
  job.Timeout = 7;
  job.ID = 99;  // never read: the row id comes from SQLite
  job.Status = SendStatusSent;

  // The clock is read on both sides of the push, so inserted_at is checked as a range and a second
  // ticking over in between cannot fail the test.
  int64_t before = UnixNow();
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), job));
  int64_t after = UnixNow();

  std::string queues = dir.str() + "/queues";
  std::string file = sendQueueDbPath(Folders(dir.str()), job.Queue);
  EXPECT_EQ(file, queues + "/" + job.Queue);
  EXPECT_EQ(modeOf(queues), 0700u);
  // queryRows hands each value back as text, an SQL null as the word NULL, which is why numbers
  // are compared as strings below.
  auto rows = queryRows(file,
                        "SELECT id, file, timeout, inserted_at, status, sent_at, retries, successful_server FROM queue");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], job.File);
  EXPECT_EQ(rows[0][2], "7");
  int64_t inserted = std::stoll(rows[0][3]);
  EXPECT_GE(inserted, before);
  EXPECT_LE(inserted, after);
  EXPECT_EQ(rows[0][4], "0");
  EXPECT_EQ(rows[0][5], "NULL");
  EXPECT_EQ(rows[0][6], "[0]");
  EXPECT_EQ(rows[0][7], "NULL");
}

TEST(SendQueuePush, TableColumnsAndDefaults) {
  ScratchDir dir("queue");
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), jobFor("q", "f")));
  // cid, name, type, notnull, dflt_value, pk
  auto cols = queryRows(sendQueueDbPath(Folders(dir.str()), "q"), "PRAGMA table_info(queue)");
  // SQLite reports a default as the SQL text of its expression, so '[]' keeps its quotes here, and
  // a column without a default reads NULL.
  std::vector<std::vector<std::string>> want = {
      {"0", "id", "INTEGER", "1", "NULL", "1"},
      {"1", "file", "TEXT", "1", "NULL", "0"},
      {"2", "servers", "TEXT", "1", "NULL", "0"},
      {"3", "timeout", "INTEGER", "1", "0", "0"},
      {"4", "inserted_at", "INTEGER", "1", "NULL", "0"},
      {"5", "status", "INTEGER", "1", "0", "0"},
      {"6", "sent_at", "INTEGER", "0", "NULL", "0"},
      {"7", "retries", "TEXT", "1", "'[]'", "0"},
      {"8", "successful_server", "INTEGER", "0", "NULL", "0"},
  };
  EXPECT_EQ(cols, want);
  // The table is made by the exact creating statement, tabs and padding
  // included (SQLite keeps the text without its IF NOT EXISTS).
  auto sql = queryRows(sendQueueDbPath(Folders(dir.str()), "q"), "SELECT sql FROM sqlite_master WHERE name = 'queue'");
  ASSERT_EQ(sql.size(), 1u);
  // Column names padded to 18 characters, TEXT padded to the width of INTEGER.
  EXPECT_EQ(sql[0][0],
            "CREATE TABLE queue (\n"
            "\t\tid                INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
            "\t\tfile              TEXT    NOT NULL,\n"
            "\t\tservers           TEXT    NOT NULL,\n"
            "\t\ttimeout           INTEGER NOT NULL DEFAULT 0,\n"
            "\t\tinserted_at       INTEGER NOT NULL,\n"
            "\t\tstatus            INTEGER NOT NULL DEFAULT 0,\n"
            "\t\tsent_at           INTEGER,\n"
            "\t\tretries           TEXT    NOT NULL DEFAULT '[]',\n"
            "\t\tsuccessful_server INTEGER\n"
            "\t)");
}

// The array runs parallel to Servers, one attempt counter per index: three servers give [0,0,0],
// and none gives an empty array rather than a null.
TEST(SendQueuePush, RetriesHoldOneZeroPerServer) {
  struct Case {
    size_t servers;
    std::string retries;
  };
  for (const Case& c : {Case{0, "[]"}, Case{1, "[0]"}, Case{2, "[0,0]"}, Case{3, "[0,0,0]"}}) {
    // A new folder for each case, because the queue name stays the same and a shared one would
    // pile up rows, breaking the single-row check.
    ScratchDir dir("queue");
    SendJob job = jobFor("q", "f");
    for (size_t i = 0; i < c.servers; ++i) job.Servers.push_back(makeServer("http://s" + std::to_string(i), "", ""));
    ASSERT_TRUE(PushSendJob(Folders(dir.str()), job));
    auto rows = queryRows(sendQueueDbPath(Folders(dir.str()), "q"), "SELECT retries FROM queue");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.retries) << c.servers << " servers";
  }
}

TEST(SendQueuePush, ServersKeepOrderAndLoseEverySecret) {
  ScratchDir dir("queue");
  SendJob job = jobFor("q", "f");
  // The hosts are deliberately out of alphabetical order (b, a, c), so sorting them would show.
  // Order matters because retries and successful_server refer to servers by position.
  job.Servers = {makeServer("http://b.example:8080", "alice", "s3cret"), makeServer("http://a.example", "", ""),
                 makeServer("http://c.example", "bob", "")};
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), job));

  auto rows = queryRows(sendQueueDbPath(Folders(dir.str()), "q"), "SELECT servers FROM queue");
  ASSERT_EQ(rows.size(), 1u);
  // Searching the raw text finds a secret under whatever key it might be stored; the parsed checks
  // below look only at known fields.
  EXPECT_EQ(rows[0][0].find("s3cret"), std::string::npos);
  EXPECT_EQ(rows[0][0].find("private"), std::string::npos);
  auto list = ParseJson(rows[0][0]);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(list->is_array());
  ASSERT_EQ(list->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& got = (*list)[i];
    auto server = ServerFromJson(got);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(server->Url, job.Servers[i].Url);
    EXPECT_EQ(server->Login, job.Servers[i].Login);
    EXPECT_EQ(server->PublicKey, job.Servers[i].PublicKey);
    EXPECT_TRUE(server->Password.empty());
    // The key must be absent, not merely empty: the parsed record reads as an empty password
    // either way.
    EXPECT_FALSE(got.contains("password"));
    ASSERT_TRUE(server->UserKp.has_value());
    EXPECT_EQ(server->UserKp->Public, job.Servers[i].UserKp->Public);
    EXPECT_TRUE(server->UserKp->Private.empty());
    EXPECT_FALSE(got["user_kp"].contains("private"));
    EXPECT_FALSE(got["manager_kp"].contains("private"));
  }
  // The caller's records keep their secrets.
  EXPECT_EQ(job.Servers[0].Password, "s3cret");
  EXPECT_EQ(job.Servers[0].UserKp->Private, "user-private-http://b.example:8080");
}

// Ids count within one database file, so the first job in beta gets 1 again although alpha already
// holds two rows.
TEST(SendQueuePush, NextIdInSameQueueAndOwnFilePerQueue) {
  ScratchDir dir("queue");
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), jobFor("alpha", "one")));
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), jobFor("alpha", "two")));
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), jobFor("beta", "three")));

  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(queryRows(sendQueueDbPath(Folders(dir.str()), "alpha"), "SELECT id, file FROM queue ORDER BY id"),
            (Rows{{"1", "one"}, {"2", "two"}}));
  EXPECT_EQ(queryRows(sendQueueDbPath(Folders(dir.str()), "beta"), "SELECT id, file FROM queue ORDER BY id"),
            (Rows{{"1", "three"}}));
}

// SQLite treats a file of zero length as an empty database, so the push can create its table there
// instead of failing.
TEST(SendQueuePush, ExistingEmptyFileBecomesQueue) {
  ScratchDir dir("queue");
  std::filesystem::create_directories(dir.path() / "queues");
  std::ofstream(dir.path() / "queues" / "q").close();
  ASSERT_TRUE(PushSendJob(Folders(dir.str()), jobFor("q", "f")));
  EXPECT_EQ(queryRows(sendQueueDbPath(Folders(dir.str()), "q"), "SELECT COUNT(*) FROM queue")[0][0], "1");
}

TEST(SendQueuePush, FailuresAddNoRow) {
  {
    // "queues" is a plain file: neither the folder nor the database can be made.
    ScratchDir dir("queue");
    std::ofstream(dir.path() / "queues").close();
    auto st = PushSendJob(Folders(dir.str()), jobFor("q", "f"));
    ASSERT_FALSE(st);
    // The error has to name the queue's path, so that a user can tell which file could not be
    // opened.
    EXPECT_NE(st.error().text().find("queues/q"), std::string::npos) << st.error().text();
  }
  {
    // A queue file that is not a database.
    ScratchDir dir("queue");
    std::filesystem::create_directories(dir.path() / "queues");
    // Unlike the empty file above, this one has content that lacks the SQLite header, so it is
    // refused rather than turned into a queue.
    std::ofstream(dir.path() / "queues" / "q") << "this is not an SQLite database, only some text that is long enough";
    auto st = PushSendJob(Folders(dir.str()), jobFor("q", "f"));
    ASSERT_FALSE(st);
    // This is SQLite's own wording, compared whole: adding a path or prefix to the error would
    // fail here.
    EXPECT_EQ(st.error().text(), "file is not a database");
  }
}

}  // namespace
}  // namespace vesk::client
