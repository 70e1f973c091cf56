// Inbox consumption: what one inbox file does to the message databases, the
// files folder, the outbox and the contact records, and what its journal
// does when a stopped run left it in the inbox file's place. Bob seals
// messages for alice, the user of this identity, with his record of her.
#include "lib/client/helpers/consumption.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "client/peerpair_fixture.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/helpers/consumedset.h"
#include "lib/client/helpers/journal.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/util/files.h"

namespace vesk::client::helpers {
namespace {

using client::testing::Layers;
using client::testing::MakePeerPair;
using testutil::queryRows;

std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Consumption : public client::testing::MsgDbTest {
 public:
  void SetUp() override {
    MsgDbTest::SetUp();
    auto pair = MakePeerPair(Layers{.symKey = false, .ratchet = true});
    bob_ = pair.aliceSideBob;
    bobsAlice_ = pair.bobSideAlice;
    ASSERT_TRUE(id_->Peers.StorePeer(bob_));
    SetLogSink([this](const LogEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    MsgDbTest::TearDown();
  }

  // Bob's next message to alice, sealed (his ratchet advances).
  vesklib::PackedUserMessage FromBob(const std::string& text, std::vector<std::pair<std::string, std::string>> files = {}) {
    vesklib::UserMessage um = BuildSimpleUserMessage(*bobsAlice_, ToBytes(text));
    for (const auto& [name, data] : files) {
      auto* f = um.add_files();
      f->set_filename(name);
      f->set_data(data);
      f->set_size(data.size());
    }
    auto packed = ProcessOutboundUserMessage(*bobsAlice_, um);
    EXPECT_TRUE(packed) << packed.error().text();
    return packed ? *packed : vesklib::PackedUserMessage{};
  }

  std::string WriteInbox(const std::vector<vesklib::PackedUserMessage>& chat) {
    vesklib::FromServerMessage answer;
    for (const auto& m : chat) *answer.add_chat() = m;
    auto enc = Encode(answer);
    EXPECT_TRUE(enc);
    return WriteRaw(*enc);
  }
  std::string WriteRaw(const Bytes& content) {
    EXPECT_TRUE(MkdirAll(Storage() + "/inbox", 0700));
    std::string path = Storage() + "/inbox/" + std::to_string(++files_);
    EXPECT_TRUE(WriteFileAtomic(path, content, 0644));
    return path;
  }

  std::vector<std::string> Consume(const std::string& path) {
    auto lines = ConsumeInboxFile(Ctx(), path);
    EXPECT_TRUE(lines) << lines.error().step() << " " << lines.error().text();
    EXPECT_FALSE(std::filesystem::exists(path));
    return lines ? Shown(*lines) : std::vector<std::string>{};
  }

  // The overview lines a run prints for what it consumed.
  static std::vector<std::string> Shown(const InboxLines& lines) {
    std::vector<std::string> out;
    for (const auto& m : lines.messages) out.push_back(m.Line());
    return out;
  }

  size_t StoredCount() {
    size_t rows = 0;
    for (const auto& db : bob_->DbIds) rows += queryRows(DbFile(db), "SELECT id FROM message").size();
    return rows;
  }

  bool Logged(const std::string& message) {
    std::lock_guard lock(mu_);
    return std::any_of(events_.begin(), events_.end(), [&](const LogEvent& e) { return e.message == message; });
  }

  std::string Storage() const { return IdentityFolder(); }

  PeerPtr bob_, bobsAlice_;
  int files_ = 0;
  std::mutex mu_;
  std::vector<LogEvent> events_;
};

TEST_F(Consumption, RatchetEntriesOpenInMessageOrderWhateverTheirPlaceInTheFile) {
  std::vector<vesklib::PackedUserMessage> sealed;
  for (int i = 0; i < 4; ++i) sealed.push_back(FromBob("m" + std::to_string(i)));
  std::string file = WriteInbox({sealed[3], sealed[1], sealed[0], sealed[2]});
  EXPECT_EQ(Consume(file), (std::vector<std::string>{"bob > m0", "bob > m1", "bob > m2", "bob > m3"}));
  EXPECT_EQ(StoredCount(), 4u);
  // The ratchet advanced and was stored: bob's next message opens.
  EXPECT_EQ(Consume(WriteInbox({FromBob("m4")})), std::vector<std::string>{"bob > m4"});
}

// One answer holds bob's texts from three sending chains, shuffled: one left
// behind (a text that came late), the chain alice reads now, and one begun
// after her last answer to him. They open chain by chain, as written.
TEST_F(Consumption, EntriesOfSeveralChainsOpenChainByChainAsWritten) {
  // Alice answers and bob reads it: his next texts start a new chain.
  auto turnBobsRatchet = [&] {
    PeerPtr alicesBob = id_->Peers.GetFromUid(bob_->Uid);
    ASSERT_TRUE(alicesBob);
    auto packed = ProcessOutboundUserMessage(*alicesBob, BuildSimpleUserMessage(*alicesBob, ToBytes("reply")));
    ASSERT_TRUE(packed) << packed.error().text();
    ASSERT_TRUE(id_->Peers.StorePeer(alicesBob));
    auto opened = ProcessInboundUserMessage(*bobsAlice_, *packed);
    ASSERT_TRUE(opened) << opened.error().text();
  };
  std::vector<vesklib::PackedUserMessage> b;
  for (int i = 0; i < 3; ++i) b.push_back(FromBob("b" + std::to_string(b.size())));
  EXPECT_EQ(Consume(WriteInbox({b[0], b[2]})), (std::vector<std::string>{"bob > b0", "bob > b2"}));
  turnBobsRatchet();
  for (int i = 0; i < 2; ++i) b.push_back(FromBob("b" + std::to_string(b.size())));
  EXPECT_EQ(Consume(WriteInbox({b[3]})), std::vector<std::string>{"bob > b3"});
  turnBobsRatchet();
  for (int i = 0; i < 2; ++i) b.push_back(FromBob("b" + std::to_string(b.size())));
  EXPECT_EQ(Consume(WriteInbox({b[6], b[4], b[1], b[5]})),
            (std::vector<std::string>{"bob > b1", "bob > b4", "bob > b5", "bob > b6"}));
}

TEST_F(Consumption, RepeatsAreDroppedAndForgeriesDoNotBlockTheGenuine) {
  vesklib::PackedUserMessage once = FromBob("once"), next = FromBob("next"), third = FromBob("third");
  vesklib::PackedUserMessage forged = third;  // same header, payload altered
  std::string payload = forged.payload();
  payload[payload.size() / 2] ^= 1;
  forged.set_payload(payload);

  struct Case {
    const char* name;
    std::vector<vesklib::PackedUserMessage> chat;
    std::vector<std::string> printed;
  };
  for (const Case& c : {
           Case{"twice in one answer", {once, once}, {"bob > once"}},
           Case{"again in a later answer, beside a new one", {once, next}, {"bob > next"}},
           Case{"a forgery of the next one comes first", {forged, third}, {"bob > third"}},
           Case{"all of them again", {third, next, once}, {}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Consume(WriteInbox(c.chat)), c.printed);
  }
  EXPECT_EQ(StoredCount(), 3u);

  // The set is stored with the contact and holds only what the ratchet can still open.
  auto stored = id_->Peers.GetFromUid(bob_->Uid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Consumed.size(), 3u);
  Peer copy = *stored;
  copy.Consumed.push_back("r0000000000000000.7.000000000000");  // a key the ratchet no longer keeps
  copy.Consumed.push_back("p0123456789abcdef0123456789abcdef");
  PruneConsumed(copy);
  std::vector<std::string> expected = stored->Consumed;
  expected.push_back("p0123456789abcdef0123456789abcdef");
  EXPECT_EQ(copy.Consumed, expected);
}

TEST_F(Consumption, EntriesForNoContactOrAlteredAreDroppedWithALineEachAndTheRestConsumed) {
  vesklib::PackedUserMessage stray = FromBob("lost");
  stray.set_destination(client::testing::StrangerKey().Public);
  vesklib::PackedUserMessage altered = FromBob("altered");
  std::string payload = altered.payload();
  payload[payload.size() / 2] ^= 1;
  altered.set_payload(payload);
  std::string file = WriteInbox({stray, altered, FromBob("kept")});
  auto lines = ConsumeInboxFile(Ctx(), file);
  ASSERT_TRUE(lines) << lines.error().step() << " " << lines.error().text();
  EXPECT_EQ(Shown(*lines), std::vector<std::string>{"bob > kept"});
  // One line each for the user, naming no content.
  ASSERT_EQ(lines->warnings.size(), 2u);
  for (const auto& w : lines->warnings) EXPECT_EQ(w.find("altered"), std::string::npos) << w;
  EXPECT_TRUE(lines->errors.empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(StoredCount(), 1u);
  EXPECT_TRUE(Logged("ConsumeInboxFile: no visible peer for that message, skipping"));
}

TEST_F(Consumption, AttachmentsLandInsideFilesUnderNamesThatFit) {
  const std::string tooLong(300, 'a');  // longer than a file name may be
  std::string file =
      WriteInbox({FromBob("with files", {{"../../escape.txt", "x"}, {tooLong + ".pdf", "y"}, {"ok.bin", "z"}})});
  EXPECT_EQ(Consume(file), std::vector<std::string>{"bob > with files"});
  EXPECT_EQ(StoredCount(), 1u);
  auto written = FolderEntries(Storage() + "/files");
  ASSERT_EQ(written.size(), 3u);
  auto has = [&](const std::string& suffix) {
    return std::any_of(written.begin(), written.end(), [&](const std::string& n) { return n.ends_with(suffix); });
  };
  EXPECT_TRUE(has("_escape.txt"));
  EXPECT_TRUE(has("_ok.bin"));
  EXPECT_TRUE(has("aaaa.pdf"));  // shortened, extension kept
  for (const auto& n : written) EXPECT_LE(n.size(), 255u) << n;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape.txt"));
}

// A journal as a stopped run leaves it: bob's record as it would be stored,
// one sealed row, one acknowledgement.
class Journal : public Consumption {
 public:
  Bytes MakeJournal(const PeerPtr& record, const std::string& ackFile) {
    auto pw = bob_->GetDbPassword();
    EXPECT_TRUE(pw);
    password_ = *pw;
    if (bob_->DbIds.empty()) bob_->DbIds = {NewUuid()};
    vesklib::UserMessage um = BuildSimpleUserMessage(*bobsAlice_, ToBytes("journaled"));
    auto row = sealMessage(Ctx(), *bob_, um, password_);
    EXPECT_TRUE(row);
    row_ = row->row;
    auto ack = Encode(FromBob("ack"));
    EXPECT_TRUE(ack);
    auto journal = EncodeJournal(*id_, {JournalPeer{record, &password_}}, {JournalRow{bob_, bob_->DbIds.back(), 0, &row_}},
                                 {JournalAck{bob_, ackFile, *ack}});
    EXPECT_TRUE(journal) << journal.error().text();
    return journal ? *journal : Bytes{};
  }

  std::string password_;
  Bytes row_;
};

TEST_F(Journal, ReplayQueuesAcknowledgementsOnceAndStoresRowsOnce) {
  Server srv;
  srv.Name = srv.Url = "http://127.0.0.1:1/s";
  ASSERT_TRUE(id_->MessageServers.StoreServer(srv));
  bob_->ContactPullServers = {srv.GetUid()};
  ASSERT_TRUE(id_->Peers.StorePeer(bob_));
  const std::string ackFile = Storage() + "/outbox/ack_" + NewUuid();
  Bytes journal = MakeJournal(bob_, ackFile);
  ASSERT_TRUE(IsJournal(journal));

  // Replayed twice, as after a second stop: one row, one queued job.
  for (int run = 0; run < 2; ++run) EXPECT_EQ(Consume(WriteRaw(journal)), std::vector<std::string>{"bob > journaled"});
  EXPECT_EQ(StoredCount(), 1u);
  EXPECT_TRUE(std::filesystem::exists(ackFile));
  EXPECT_EQ(queryRows(sendQueueDbPath(Ctx().folders, bob_->Uid), "SELECT file FROM queue").size(), 1u);
}

TEST_F(Journal, ContactRecordIsPutBackOnlyWhenTheStoredOneIsUnchanged) {
  struct Case {
    const char* name;
    bool storedLater;  // another store of the contact after the journal was written
    const char* expected;
  };
  for (const Case& c : {Case{"unchanged", false, "from journal"}, Case{"stored later", true, "stored later"}}) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<Peer>(*bob_);
    record->MyName = "from journal";
    Bytes journal = MakeJournal(record, Storage() + "/outbox/ack_" + NewUuid());
    if (c.storedLater) {
      bob_->MyName = "stored later";
      ASSERT_TRUE(id_->Peers.StorePeer(bob_));
    }
    Consume(WriteRaw(journal));
    EXPECT_EQ(id_->Peers.GetFromUid(bob_->Uid)->MyName, c.expected);
    bob_->MyName = "alice";
    ASSERT_TRUE(id_->Peers.StorePeer(bob_));
  }
}

// A journal that does not read is set aside, said in one line naming the
// step, and the inbox goes on; nothing of it is stored.
TEST_F(Journal, AJournalThatDoesNotReadIsSetAside) {
  for (const char* body : {"{not json", "[1]", R"({"rows":[{"peer":"x"}]})", R"({"peers":[{"uid":1}]})"}) {
    SCOPED_TRACE(body);
    Bytes content = ToBytes(std::string("VESKJRNL\n") + body);
    ASSERT_TRUE(IsJournal(content));
    std::string file = WriteRaw(content);
    auto lines = ConsumeInboxFile(Ctx(), file);
    ASSERT_TRUE(lines) << lines.error().step() << " " << lines.error().text();
    ASSERT_EQ(lines->errors.size(), 1u);
    EXPECT_EQ(lines->errors[0].rfind("ReadMessage: Unmarshal FromServerMessage ", 0), 0u) << lines->errors[0];
    EXPECT_NE(lines->errors[0].find("(set aside as "), std::string::npos) << lines->errors[0];
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(StoredCount(), 0u);
  }
}

}  // namespace
}  // namespace vesk::client::helpers
