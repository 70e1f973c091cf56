// The queue sender against a running vesk-server process: jobs that reach a
// server are marked sent and their file removed, unreachable servers count
// retries until the job is given up.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/msgdb_testutil.h"
#include "client/serverprocess.h"
#include "client/state_fixture.h"
#include "lib/util/time.h"
#include "lib/client/sendjobs.h"
#include "lib/client/servermessage.h"
#include "lib/client/serverstorage.h"
#include "lib/http.h"
#include "lib/schema.h"
#include "lib/util/files.h"

namespace vesk::client::testing {
namespace {

using testutil::queryRows;
using Rows = std::vector<std::vector<std::string>>;

class SendQueuedJobsTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    GetConfig().HttpTimeOut = 20;
  }
  void TearDown() override {
    GetConfig().HttpTimeOut = 0;
    StateTest::TearDown();
  }

  // A server record as the store keeps it, with its key pair; the server's
  // key is left for the sender to fetch.
  Server StoredServer(const std::string& url, const std::string& login = "", const std::string& password = "") {
    auto s = CreateServerFromUrl(url);
    EXPECT_TRUE(s) << s.error().text();
    s->Login = login;
    s->Password = password;
    EXPECT_TRUE(id_->MessageServers.StoreServer(*s));
    return *s;
  }

  // An outbox file holding a packed acknowledgement for `destination`.
  std::string OutboxFile(const std::string& destination) {
    vesklib::PackedUserMessage packed;
    packed.set_destination(destination);
    packed.set_payload("sealed ack for " + destination);
    packed.set_signature("signature");
    auto octets = Encode(packed);
    EXPECT_TRUE(octets);
    std::string path = IdentityFolder() + "/outbox/ack_" + NewUuid();
    EXPECT_TRUE(MkdirAll(IdentityFolder() + "/outbox", 0700));
    EXPECT_TRUE(WriteFileAtomic(path, *octets, 0600));
    return path;
  }

  void Push(const std::string& queue, const std::string& file, std::vector<Server> servers, int64_t timeout = 0) {
    SendJob job;
    job.Queue = queue;
    job.File = file;
    job.Servers = std::move(servers);
    job.Timeout = timeout;
    ASSERT_TRUE(PushSendJob(Ctx().folders, job));
  }

  SendQueueReport Run() {
    auto report = SendQueuedJobs(Ctx());
    EXPECT_TRUE(report) << report.error().text();
    if (!report) return {};
    for (const auto& e : report->Errors) ADD_FAILURE() << e.text();
    return *report;
  }

  Rows Jobs(const std::string& queue) {
    return queryRows(sendQueueDbPath(Ctx().folders, queue),
                     "SELECT id, status, sent_at IS NOT NULL, retries, successful_server FROM queue ORDER BY id");
  }

  // The packed messages waiting at the server for `destination`.
  std::vector<std::string> Waiting(const std::string& url, const std::string& destination) {
    auto s = CreateServerFromUrl(url);
    auto id = HttpGetId(url);
    EXPECT_TRUE(s && id);
    s->PublicKey = (*id)["publicKey"];
    vesklib::ToServerMessage poll;
    auto* request = poll.add_pull_request();
    request->set_lookup_key(destination);
    request->set_send_timestamp(UnixNow());  // the server refuses polls without a fresh time stamp
    auto sealed = ProcessOutboundMessage(*s, poll);
    auto body = HttpPostMessage(url, *sealed, 20);
    EXPECT_TRUE(body) << body.error().text();
    auto answer = ProcessInboundServerResponse(*s, *body);
    EXPECT_TRUE(answer) << answer.error().text();
    std::vector<std::string> payloads;
    if (!answer) return payloads;
    for (const auto& m : answer->chat()) payloads.push_back(m.payload());
    return payloads;
  }
};

TEST_F(SendQueuedJobsTest, JobThatReachesServerIsSentAndFileRemoved) {
  ServerProcess live(dir_ + "/server");
  ASSERT_GT(live.port(), 0);
  Server server = StoredServer(live.Url(), "alice", "pass:word");
  const std::string file = OutboxFile("lookup-bob");
  Push("bob", file, {server});

  int64_t before = UnixNow();
  SendQueueReport report = Run();
  int64_t after = UnixNow();
  EXPECT_EQ(report.Sent, 1);
  EXPECT_EQ(report.Retry, 0);
  EXPECT_EQ(report.Failed, 0);
  EXPECT_EQ(Jobs("bob"), (Rows{{"1", "1", "1", "[1]", "0"}}));
  int64_t sentAt = std::stoll(queryRows(sendQueueDbPath(Ctx().folders, "bob"), "SELECT sent_at FROM queue")[0][0]);
  EXPECT_GE(sentAt, before);
  EXPECT_LE(sentAt, after);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Waiting(live.Url(), "lookup-bob"), std::vector<std::string>{"sealed ack for lookup-bob"});

  // The fetched server key was kept in the store.
  auto stored = id_->MessageServers.LoadServer(server.GetUid());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(stored->PublicKey.empty());

  // A sent job is not sent again.
  report = Run();
  EXPECT_EQ(report.Sent + report.Retry + report.Failed, 0);
  EXPECT_EQ(Jobs("bob"), (Rows{{"1", "1", "1", "[1]", "0"}}));
}

TEST_F(SendQueuedJobsTest, ServersAreTriedInOrder) {
  ServerProcess live(dir_ + "/server");
  ASSERT_GT(live.port(), 0);
  Server dead = StoredServer(DeadUrl());
  Server good = StoredServer(live.Url());
  Server spare = StoredServer(live.Url() + "/never");
  const std::string file = OutboxFile("lookup-carol");
  Push("carol", file, {dead, good, spare});

  SendQueueReport report = Run();
  EXPECT_EQ(report.Sent, 1);
  EXPECT_EQ(Jobs("carol"), (Rows{{"1", "1", "1", "[1,1,0]", "1"}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Waiting(live.Url(), "lookup-carol").size(), 1u);
}

TEST_F(SendQueuedJobsTest, UnreachableServersCountRetriesUntilGivenUp) {
  Server dead1 = StoredServer(DeadUrl());
  Server dead2 = StoredServer(DeadUrl() + "/x");
  const std::string file = OutboxFile("lookup-dan");
  Push("dan", file, {dead1, dead2});

  for (int round = 1; round <= 5; ++round) {
    SendQueueReport report = Run();
    const std::string status = round < 5 ? "0" : "2";
    const std::string retries = "[" + std::to_string(round) + "," + std::to_string(round) + "]";
    EXPECT_EQ(Jobs("dan"), (Rows{{"1", status, "0", retries, "NULL"}})) << "round " << round;
    EXPECT_EQ(report.Retry, round < 5 ? 1 : 0);
    EXPECT_EQ(report.Failed, round < 5 ? 0 : 1);
  }
  // A given-up job is left alone, and its file with it.
  Run();
  EXPECT_EQ(Jobs("dan"), (Rows{{"1", "2", "0", "[5,5]", "NULL"}}));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SendQueuedJobsTest, JobsThatCanNeverBeSent) {
  Server dead = StoredServer(DeadUrl());
  Server unknown = *CreateServerFromUrl(DeadUrl() + "/not-stored");
  Push("q", OutboxFile("a"), {});                      // 1: no server at all
  Push("q", dir_ + "/gone", {dead});                   // 2: file missing
  Push("q", OutboxFile("c"), {dead}, 10);              // 3: time allowed has passed
  Push("q", OutboxFile("d"), {unknown});               // 4: server not in the store: an attempt that failed
  Push("q", OutboxFile("e"), {dead}, 3600);            // 5: still within its time
  queryRows(sendQueueDbPath(Ctx().folders, "q"), "UPDATE queue SET inserted_at = inserted_at - 60 WHERE id = 3");

  auto report = SendQueuedJobs(Ctx());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Failed, 3);
  EXPECT_EQ(report->Retry, 2);
  ASSERT_EQ(report->Errors.size(), 1u);  // the missing file
  EXPECT_NE(report->Errors[0].text().find("gone"), std::string::npos) << report->Errors[0].text();
  EXPECT_EQ(Jobs("q"), (Rows{{"1", "2", "0", "[]", "NULL"},
                             {"2", "2", "0", "[0]", "NULL"},
                             {"3", "2", "0", "[0]", "NULL"},
                             {"4", "0", "0", "[1]", "NULL"},
                             {"5", "0", "0", "[1]", "NULL"}}));
}

// A refusal no later run mends gives a job up at once, a user message too;
// one a later run mends keeps it pending, as a send keeps it queued.
TEST_F(SendQueuedJobsTest, RefusalsNoLaterRunMendsGiveTheJobUp) {
  ServerProcess small(dir_ + "/server", {"--max-body", "64"});
  ASSERT_GT(small.port(), 0);
  Server tooSmall = StoredServer(small.Url());
  Server dead = StoredServer(DeadUrl());
  const std::string message = IdentityFolder() + "/outbox/msg_" + NewUuid();
  std::filesystem::copy_file(OutboxFile("m"), message);
  Push("q", OutboxFile("a"), {tooSmall});        // 1: an acknowledgement too large for the only server
  Push("q", message, {tooSmall});                // 2: a user message too large for it
  Push("q2", OutboxFile("b"), {tooSmall, dead}); // 3: the other server may come back

  SendQueueReport report = Run();
  EXPECT_EQ(Jobs("q"), (Rows{{"1", "2", "0", "[1]", "NULL"}, {"2", "2", "0", "[1]", "NULL"}}));
  EXPECT_EQ(Jobs("q2"), (Rows{{"1", "0", "0", "[1,1]", "NULL"}}));
  ASSERT_EQ(report.Refused.size(), 1u);
  EXPECT_TRUE(report.Refused[0].GivenUp);
  EXPECT_TRUE(report.Refused[0].Why.is(ErrorKind::kTooLarge)) << report.Refused[0].Why.text();
}

TEST_F(SendQueuedJobsTest, EveryQueueIsVisited) {
  ServerProcess live(dir_ + "/server");
  ASSERT_GT(live.port(), 0);
  Server server = StoredServer(live.Url());
  Push("first", OutboxFile("one"), {server});
  Push("second", OutboxFile("two"), {server});
  Push("second", OutboxFile("three"), {server});

  SendQueueReport report = Run();
  EXPECT_EQ(report.Sent, 3);
  EXPECT_EQ(Jobs("first"), (Rows{{"1", "1", "1", "[1]", "0"}}));
  EXPECT_EQ(Jobs("second"), (Rows{{"1", "1", "1", "[1]", "0"}, {"2", "1", "1", "[1]", "0"}}));
}

TEST_F(SendQueuedJobsTest, NothingQueued) {
  auto report = SendQueuedJobs(Ctx());
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Sent + report->Retry + report->Failed, 0);
  EXPECT_TRUE(report->Errors.empty());
}

}  // namespace
}  // namespace vesk::client::testing
