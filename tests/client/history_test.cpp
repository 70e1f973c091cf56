// A conversation read back a page at a time across a contact's databases:
// numbering, paging bounds, the order of a page, and a row that does not open.
#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "lib/client/history.h"
#include "lib/util/files.h"

namespace vesk::client::testing {
namespace {

class History : public MsgDbTest {
 protected:
  // Three databases: the oldest holds m1..m3, the middle one is named but has
  // no file yet, the current one holds m4..m5 (its rows 1 and 2).
  PeerPtr ThreeDatabases() {
    auto bob = NewContact("bob");
    StoreNumbered(bob, 3);
    bob->DbIds.push_back(NewUuid());
    bob->DbIds.push_back(NewUuid());
    StoreNumbered(bob, 2, 4);
    return bob;
  }

  static std::vector<std::string> Summary(const std::vector<HistoryEntry>& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.push_back("#" + std::to_string(e.Id) + " " + e.message.Message);
    return out;
  }
};

TEST_F(History, PagesAcrossDatabasesOldestFirst) {
  auto bob = ThreeDatabases();
  struct Case {
    int64_t count, before;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {20, 0, {"#1 m1", "#2 m2", "#3 m3", "#4 m4", "#5 m5"}},
      {2, 0, {"#4 m4", "#5 m5"}},
      {3, 0, {"#3 m3", "#4 m4", "#5 m5"}},  // the page spans two databases
      {2, 4, {"#2 m2", "#3 m3"}},
      {2, 5, {"#3 m3", "#4 m4"}},
      {10, 2, {"#1 m1"}},
      {5, 1, {}},
      {5, 99, {"#1 m1", "#2 m2", "#3 m3", "#4 m4", "#5 m5"}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    auto page = LoadHistoryPage(Ctx(), *bob, c.count, c.before, kPassword);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(Summary(*page), c.want) << "-n " << c.count << " --before " << c.before;
    for (const auto& e : *page) {
      EXPECT_FALSE(e.error);
      // The row is named by its own database and id.
      const int64_t n = e.Id;
      EXPECT_EQ(e.message.Dbfile, n <= 3 ? bob->DbIds[0] : bob->DbIds[2]);
      EXPECT_EQ(e.message.Dbid, n <= 3 ? n : n - 3);
    }
  }
}

TEST_F(History, NumbersStayWhenMessagesArrive) {
  auto bob = ThreeDatabases();
  auto before = LoadHistoryPage(Ctx(), *bob, 2, 0, kPassword);
  ASSERT_TRUE(before);
  StoreNumbered(bob, 2, 6);
  auto after = LoadHistoryPage(Ctx(), *bob, 2, 6, kPassword);  // the page that ended at #5
  ASSERT_TRUE(after);
  EXPECT_EQ(Summary(*after), Summary(*before));
  EXPECT_EQ(Summary(LoadHistoryPage(Ctx(), *bob, 2, 0, kPassword).value()), (std::vector<std::string>{"#6 m6", "#7 m7"}));
}

TEST_F(History, RowThatDoesNotOpenIsNamedAndTheOthersShown) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 1);
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("other password"), {}, "not the password"));
  StoreNumbered(bob, 1, 3);
  auto page = LoadHistoryPage(Ctx(), *bob, 10, 0, kPassword);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_FALSE((*page)[0].error);
  ASSERT_TRUE((*page)[1].error);
  EXPECT_EQ((*page)[1].Id, 2);
  EXPECT_EQ((*page)[1].message.Dbid, 2);
  EXPECT_EQ((*page)[2].message.Message, "m3");
}

TEST_F(History, ContactWithoutMessages) {
  auto bob = NewContact("bob");
  auto page = LoadHistoryPage(Ctx(), *bob, 20, 0, kPassword);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
  // A named database whose file was never made is not created by reading.
  bob->DbIds = {NewUuid()};
  ASSERT_TRUE(LoadHistoryPage(Ctx(), *bob, 20, 0, kPassword));
  EXPECT_FALSE(FileExists(DbFile(bob->DbIds[0])));
}

}  // namespace
}  // namespace vesk::client::testing
