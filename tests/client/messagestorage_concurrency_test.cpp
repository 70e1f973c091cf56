// The per-path locks: one lock per database path, shared by readers,
// exclusive for writers, and never held across databases.
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"

namespace vesk::client::testing {
namespace {

class MsgDbConcurrency : public MsgDbTest {};

TEST_F(MsgDbConcurrency, OneLockPerPath) {
  const std::string path = dir_ + "/racing-" + NewUuid();
  std::vector<std::shared_mutex*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &getDbFileMutex(path); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::shared_mutex*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(&getDbFileMutex(path), seen[0]);
  EXPECT_NE(&getDbFileMutex(path + "x"), seen[0]);
}

// While one contact's database is locked for writing, another contact's
// messages are stored and read. (A shared lock would hang this test.)
TEST_F(MsgDbConcurrency, ContactsDoNotWaitForEachOther) {
  auto bob = NewContact("bob");
  auto carol = NewContact("carol");
  StoreNumbered(bob, 1);
  StoreNumbered(carol, 1);

  std::unique_lock bobLocked(getDbFileMutex(DbFile(bob->DbIds[0])));
  Status stored, loaded;
  std::vector<InternalUserMessage> views;
  std::thread other([&] {
    stored = storeMessage(Ctx(), carol, Text("while bob is busy", "c2"), {}, kPassword);
    loaded = loadNewMessages(Ctx(), *carol, 0, kPassword, views);
  });
  other.join();
  bobLocked.unlock();

  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(Texts(views), (std::vector<std::string>{"while bob is busy", "m1"}));
}

// A reader runs while another reader holds the same database.
TEST_F(MsgDbConcurrency, ReadersShareADatabase) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 2);
  std::shared_lock reading(getDbFileMutex(DbFile(bob->DbIds[0])));
  Status loaded;
  std::vector<InternalUserMessage> views;
  std::thread reader([&] { loaded = loadNewMessages(Ctx(), *bob, 0, kPassword, views); });
  reader.join();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(Ids(views), (std::vector<int64_t>{2, 1}));
}

// Readers running while one writer appends always see a complete,
// gap-free history, and every append lands. Each reader makes a fixed number
// of reads: readers that never pause would keep the writer out for good.
TEST_F(MsgDbConcurrency, ReadersAlongsideAWriter) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 1);
  const Peer snapshot = *bob;  // readers use their own copy; the writer changes bob
  constexpr int kWrites = 4;
  constexpr int kReads = 3;

  Status written;
  std::thread writer([&] {
    for (int i = 2; i <= kWrites + 1 && written.has_value(); ++i)
      written = storeMessage(Ctx(), bob, Text("m" + std::to_string(i), "u" + std::to_string(i)), {}, kPassword);
  });
  std::vector<std::string> problems[2];
  std::vector<std::thread> readers;
  for (auto& found : problems) {
    readers.emplace_back([&] {
      for (int n = 0; n < kReads; ++n) {
        std::vector<InternalUserMessage> views;
        if (auto st = loadNewMessages(Ctx(), snapshot, 0, kPassword, views); !st) {
          found.push_back(st.error().text());
          return;
        }
        for (size_t k = 0; k < views.size(); ++k) {
          if (views[k].Dbid != static_cast<int64_t>(views.size() - k)) {
            found.push_back("rows out of order or missing");
            return;
          }
        }
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();

  ASSERT_TRUE(written) << written.error().text();
  for (const auto& found : problems) EXPECT_TRUE(found.empty()) << found.front();
  EXPECT_EQ(getMessageCount(Ctx(), bob->DbIds[0]).value(), kWrites + 1);
  EXPECT_EQ(bob->LastMessage->Dbid, kWrites + 1);
}

}  // namespace
}  // namespace vesk::client::testing
