// A whole send through the send layer against a local vesk-server: what is
// posted, what is kept in the send queue and under which name, what the
// user's copy records, and what the report says, for texts and for a file
// in chunks. Nothing here prints or ends the process.
#include "lib/client/send/send.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "client/peerpair_fixture.h"
#include "client/serverprocess.h"
#include "lib/client/history.h"
#include "lib/client/sendjobs.h"
#include "lib/client/serverstorage.h"
#include "lib/util/files.h"

namespace vesk::client::send {
namespace {

using client::testing::DeadUrl;
using client::testing::MakePeerPair;
using client::testing::ServerProcess;

class SendTest : public client::testing::MsgDbTest {
 protected:
  void SetUp() override {
    MsgDbTest::SetUp();
    GetConfig().HttpTimeOut = 20;
    savedChunk_ = GetConfig().Chunksize;
    bob_ = MakePeerPair({.symKey = true, .ratchet = true}).aliceSideBob;
  }
  void TearDown() override {
    GetConfig().HttpTimeOut = 0;
    GetConfig().Chunksize = savedChunk_;
    MsgDbTest::TearDown();
  }

  // Bob collects his messages at `url` only; the server's key is left for
  // the send to fetch.
  Server BobCollectsAt(const std::string& url) {
    auto s = CreateServerFromUrl(url);
    EXPECT_TRUE(s) << s.error().text();
    EXPECT_TRUE(id_->MessageServers.StoreServer(*s));
    bob_->ContactPullServers = {s->GetUid()};
    EXPECT_TRUE(id_->Peers.StorePeer(bob_));
    return *s;
  }

  // The status uuids waiting in bob's send queue, oldest first, by file name.
  std::vector<std::string> Queued() {
    auto jobs = QueuedUserMessages(Ctx().folders, bob_->Uid);
    EXPECT_TRUE(jobs) << jobs.error().text();
    std::vector<std::string> names;
    for (const SendJob& job : jobs ? *jobs : std::vector<SendJob>{}) names.push_back(BaseName(job.File));
    return names;
  }

  // Bob's conversation as alice keeps it, newest last.
  std::vector<HistoryEntry> History() {
    auto page = PeerLoadHistoryPage(Ctx(), *bob_, 10, 0);
    EXPECT_TRUE(page) << page.error().text();
    return page ? *page : std::vector<HistoryEntry>{};
  }

  static std::string Uuid(const SendReport& r) { return r.stored.Status ? r.stored.Status->uuid() : ""; }

  PeerPtr bob_;
  int64_t savedChunk_ = 0;
};

// Taken, refused for a reason a later run mends, refused for good: the
// report, the send queue and the user's copy agree.
TEST_F(SendTest, TextOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;  // of the server; none listening when `dead`
    bool dead;
    std::string text;
    bool fails;          // the send is an error (kRefused)
    ErrorKind why;       // of the refusal, when there is one
    bool queued;         // kept in the send queue
  };
  const std::vector<Case> cases = {
      {"taken", {}, false, "hi", false, ErrorKind::kOther, false},
      {"unreachable", {}, true, "hi", false, ErrorKind::kUnreachable, true},
      {"full", {"--quota-messages", "0", "--quota-bytes", "1"}, false, "hi", false, ErrorKind::kServerFull, true},
      {"too large", {"--max-body", "4096"}, false, std::string(8000, 'x'), true, ErrorKind::kTooLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ServerProcess> live;
    if (!c.dead) live.emplace(dir_ + "/server-" + NewUuid(), c.flags);
    Server srv = BobCollectsAt(live ? live->Url() : DeadUrl());
    (void)DropQueuedMessages(Ctx().folders, bob_->Uid);

    auto sent = SendText(Ctx(), bob_, srv, c.text);
    const SendReport& report = sent ? *sent : sent.error().report;
    ASSERT_EQ(!sent, c.fails) << (sent ? "" : sent.error().error.text());
    if (!sent) {
      EXPECT_EQ(sent.error().stage, SendStage::kRefused);
      EXPECT_TRUE(sent.error().error.is(c.why)) << sent.error().error.text();
    } else if (c.queued) {
      ASSERT_TRUE(report.kept);
      EXPECT_TRUE(report.kept->is(c.why)) << report.kept->text();
    } else {
      EXPECT_FALSE(report.kept);
      EXPECT_FALSE(report.ack.empty());
    }
    EXPECT_EQ(report.posted, c.queued || c.fails ? 0u : 1u);
    EXPECT_EQ(report.queued, c.queued ? 1u : 0u);
    EXPECT_EQ(Queued(), c.queued ? std::vector<std::string>{"msg_" + Uuid(report)} : std::vector<std::string>{});

    // The copy is kept in every case; only the taken one has the server's id
    // ("not sent" in history when nothing waits either).
    auto history = History();
    ASSERT_FALSE(history.empty());
    const InternalUserMessage& copy = history.back().message;
    EXPECT_EQ(copy.Status ? copy.Status->uuid() : "", Uuid(report));
    EXPECT_EQ(copy.ServerDeliveryUuid, report.ack);
    EXPECT_EQ(copy.ServerDeliveryTimestamp != 0, !c.queued && !c.fails);
  }
}

// What the observer of a file send saw.
struct Seen : SendObserver {
  int earlier = 0, begun = 0, ended = 0;
  std::string name;
  uint64_t size = 0, sent = 0;
  void Earlier(const EarlierMessages&) override { ++earlier; }
  void Begin(const std::string& n, uint64_t s) override {
    ++begun;
    name = n;
    size = s;
  }
  void Sent(uint64_t octets) override { sent = octets; }
  void End() override { ++ended; }
};

// Three chunks, the second refused for a reason a later run mends: the first
// is posted, the second and the third wait under their names, in order.
TEST_F(SendTest, FileInChunksKeepsTheRestOnceOneIsRefused) {
  ServerProcess live(dir_ + "/server", {"--quota-messages", "1"});
  ASSERT_GT(live.port(), 0);
  Server srv = BobCollectsAt(live.Url());
  GetConfig().Chunksize = 1000;
  const std::string path = dir_ + "/three.bin";
  std::ofstream(path, std::ios::binary) << std::string(2500, 'f');

  Seen seen;
  auto sent = SendFile(Ctx(), bob_, srv, path, &seen);
  ASSERT_TRUE(sent) << sent.error().error.text();
  EXPECT_TRUE(sent->inChunks);
  EXPECT_EQ(sent->messages, 3u);
  EXPECT_EQ(sent->posted, 1u);
  EXPECT_EQ(sent->queued, 2u);
  ASSERT_TRUE(sent->kept);
  EXPECT_TRUE(sent->kept->is(ErrorKind::kServerFull)) << sent->kept->text();
  const std::string transfer = Uuid(*sent);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"msg_" + transfer + ".1", "msg_" + transfer + ".2"}));
  EXPECT_EQ(seen.earlier, 1);
  EXPECT_EQ(seen.begun, 1);
  EXPECT_EQ(seen.ended, 1);
  EXPECT_EQ(seen.name, "three.bin");
  EXPECT_EQ(seen.size, 2500u);
  EXPECT_EQ(seen.sent, 1000u);
  // The copy waits for the whole file: no server id yet.
  auto history = History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].message.ServerDeliveryTimestamp, 0u);
}

// A contact with a message already waiting: it is tried first, and refused
// again the new one waits behind it, whatever its own server would say.
TEST_F(SendTest, NewMessageWaitsBehindAnEarlierOne) {
  Server srv = BobCollectsAt(DeadUrl());
  auto first = SendText(Ctx(), bob_, srv, "first");
  ASSERT_TRUE(first && first->kept);

  auto second = SendText(Ctx(), bob_, srv, "second");
  ASSERT_TRUE(second) << second.error().error.text();
  EXPECT_EQ(second->earlier.waiting, 1u);
  ASSERT_EQ(second->earlier.queue.Refused.size(), 1u);
  EXPECT_TRUE(second->earlier.queue.Refused[0].Why.is(ErrorKind::kUnreachable));
  EXPECT_FALSE(second->earlier.queue.Refused[0].GivenUp);
  ASSERT_TRUE(second->kept);
  EXPECT_NE(second->kept->text().find("1 earlier message(s)"), std::string::npos) << second->kept->text();
  EXPECT_EQ(second->posted, 0u);
  EXPECT_EQ(second->queued, 1u);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"msg_" + Uuid(*first), "msg_" + Uuid(*second)}));
}

}  // namespace
}  // namespace vesk::client::send
