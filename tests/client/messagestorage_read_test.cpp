// Reading the message databases back: the loaders across one and two
// databases, the search by status uuid, acknowledgements, wrong passwords.
#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "lib/symcrypt.h"
#include "lib/schema.h"

namespace vesk::client::testing {
namespace {

using testutil::queryRows;
using IdList = std::vector<int64_t>;

// Tests for reading a contact's stored messages back. Each test fills one or more databases
// through storeMessage, mostly by StoreNumbered, then calls the loaders, the uuid search or the
// acknowledgement update and compares the rows. The contact's DbIds list ties the steps together:
// it runs from oldest to newest, its last entry is the current database, and a test adds an older
// generation by pushing a new id between two stores. Row ids start at 1 in each database, so a
// message is identified by database id and row id together.
class MsgDbRead : public MsgDbTest {};

TEST_F(MsgDbRead, LoadersOnOneDatabase) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 5);
  struct Case {
    const char* name;
    bool history;
    // For new messages lastDbId is an exclusive lower bound. For history it is an exclusive upper
    // bound, with 0 meaning no bound, and wantMore caps the page.
    int64_t inAppMsgCount, lastDbId, wantMore;
    IdList want;
  };
  // With rows 1 to 5, "history before 4" with wantMore 2 gives rows 3 and 2. A shown count of 5 is
  // still covered by this database's five rows, so the newest page comes back; 6 exceeds them and
  // gives an empty result, not an error.
  const Case cases[] = {
      {"new after 3", false, 0, 3, 0, {5, 4}},
      {"new after 5", false, 0, 5, 0, {}},
      {"new after 0 is every row", false, 0, 0, 0, {5, 4, 3, 2, 1}},
      {"history first page", true, 0, 0, 2, {5, 4}},
      {"history before 4", true, 0, 4, 2, {3, 2}},
      {"history before 2, more wanted than left", true, 0, 2, 5, {1}},
      {"history before 1", true, 0, 1, 2, {}},
      {"history with all rows already shown", true, 5, 0, 2, {5, 4}},
      {"history beyond every database", true, 6, 0, 2, {}},
  };
  for (const Case& c : cases) {
    std::vector<InternalUserMessage> views;
    // Only the history loader takes inAppMsgCount and wantMore, so both stay 0 in the other cases.
    auto st = c.history ? loadMessagesHistory(Ctx(), *bob, c.inAppMsgCount, c.lastDbId, c.wantMore, kPassword, views)
                        : loadNewMessages(Ctx(), *bob, c.lastDbId, kPassword, views);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(Ids(views), c.want) << c.name;
    for (const auto& v : views) {
      EXPECT_EQ(v.Dbfile, bob->DbIds[0]) << c.name;
      // StoreNumbered starts at 1 in a fresh database, so row n holds text "m" n and uuid "u" n,
      // and the row id alone predicts both.
      EXPECT_EQ(v.Message, "m" + std::to_string(v.Dbid)) << c.name;
      ASSERT_TRUE(v.Status.has_value());
      EXPECT_EQ(v.Status->uuid(), "u" + std::to_string(v.Dbid)) << c.name;
    }
  }
}

// One history call reads from a single database and never fills a short page from the next one.
// Asking for 5 with nothing shown gives just m5 and m4, although three older rows exist.
TEST_F(MsgDbRead, HistoryStepsBackToOlderDatabases) {
  // Two databases: the older holds m1..m3, the current one m4..m5 (rows 1, 2).
  auto bob = NewContact("bob");
  StoreNumbered(bob, 3);
  const std::string older = bob->DbIds[0];
  const std::string current = NewUuid();
  // The last id is where storeMessage writes, so pushing one makes the old database read-only
  // history. Texts go on at m4 while the row ids restart at 1.
  bob->DbIds.push_back(current);
  StoreNumbered(bob, 2, 4);
  ASSERT_EQ(bob->LastMessage->Dbfile, current);

  struct Case {
    int64_t inAppMsgCount, lastDbId, wantMore;
    std::string wantDb;
    std::vector<std::string> want;
  };
  // The shown count selects the database by running totals from the newest: 2 rows, then 2 + 3 =
  // 5. Counts 0 to 2 stay in the current one, 3 to 5 reach the older one, and 6 is past both. In
  // the fourth case lastDbId 2 applies to the older database's own ids, which leaves row 1, m1.
  const Case cases[] = {
      {0, 0, 5, current, {"m5", "m4"}},
      {2, 0, 5, current, {"m5", "m4"}},
      {3, 0, 2, older, {"m3", "m2"}},
      {3, 2, 2, older, {"m1"}},
      {5, 0, 9, older, {"m3", "m2", "m1"}},
      {6, 0, 9, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<InternalUserMessage> views;
    ASSERT_TRUE(loadMessagesHistory(Ctx(), *bob, c.inAppMsgCount, c.lastDbId, c.wantMore, kPassword, views));
    EXPECT_EQ(Texts(views), c.want) << "shown " << c.inAppMsgCount << " before " << c.lastDbId;
    for (const auto& v : views) EXPECT_EQ(v.Dbfile, c.wantDb);
  }
  // New messages come from the current database only.
  std::vector<InternalUserMessage> views;
  ASSERT_TRUE(loadNewMessages(Ctx(), *bob, 0, kPassword, views));
  EXPECT_EQ(Texts(views), (std::vector<std::string>{"m5", "m4"}));
  EXPECT_EQ(getMessageCount(Ctx(), older).value(), 3);
  EXPECT_EQ(getMessageCount(Ctx(), current).value(), 2);
}

// An empty DbIds list is a normal state for the loaders, which succeed with no views, but the
// search reports its usual error.
TEST_F(MsgDbRead, NoDatabaseYet) {
  auto bob = NewContact("bob");
  std::vector<InternalUserMessage> views;
  EXPECT_TRUE(loadNewMessages(Ctx(), *bob, 0, kPassword, views));
  EXPECT_TRUE(loadMessagesHistory(Ctx(), *bob, 0, 0, 10, kPassword, views));
  EXPECT_TRUE(views.empty());
  EXPECT_EQ(FindMessageByUuid(Ctx(), *bob, "u1", kPassword).error().text(), "message with UUID u1 not found");
}

TEST_F(MsgDbRead, CountOfDatabaseWithoutTableFails) {
  // The fresh id has no table behind it, so the count fails in the query and does not pass as
  // zero.
  auto count = getMessageCount(Ctx(), NewUuid());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), "no such table: message");

  auto bob = NewContact("bob");
  // A listed database without its table is an error for both loaders, unlike the empty list of a
  // new contact.
  bob->DbIds = {NewUuid()};
  std::vector<InternalUserMessage> views;
  EXPECT_FALSE(loadMessagesHistory(Ctx(), *bob, 0, 0, 1, kPassword, views));
  EXPECT_FALSE(loadNewMessages(Ctx(), *bob, 0, kPassword, views));
}

TEST_F(MsgDbRead, WrongPasswordReadsNothing) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 3);
  std::vector<InternalUserMessage> views;
  EXPECT_FALSE(loadNewMessages(Ctx(), *bob, 0, "wrong", views));
  EXPECT_FALSE(loadMessagesHistory(Ctx(), *bob, 0, 0, 3, "wrong", views));
  EXPECT_TRUE(views.empty());
  // The search passes over rows it cannot decrypt, so a wrong password looks the same as an
  // unknown uuid. The acknowledgement gives the same error.
  EXPECT_EQ(FindMessageByUuid(Ctx(), *bob, "u2", "wrong").error().text(), "message with UUID u2 not found");
  EXPECT_EQ(UpdateMessageAck(Ctx(), *bob, "u2", 1, 1, "wrong").error().text(), "message with UUID u2 not found");
}

// Loaders go from row 4 downwards and fail at row 3, so the output already holds row 4 when the
// error is returned. Callers must check the result, not whether views is empty. The search skips
// row 3 and still reaches row 1.
TEST_F(MsgDbRead, UnreadableRowStopsLoadersButNotTheSearch) {
  // Rows 1, 2 and 4 under the password, row 3 under another one.
  auto bob = NewContact("bob");
  StoreNumbered(bob, 2);
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("m3", "u3"), {}, "another password"));
  StoreNumbered(bob, 1, 4);

  std::vector<InternalUserMessage> views;
  auto st = loadNewMessages(Ctx(), *bob, 0, kPassword, views);
  EXPECT_FALSE(st);
  EXPECT_EQ(Ids(views), IdList{4});  // the views read before the bad row
  views.clear();
  EXPECT_FALSE(loadMessagesHistory(Ctx(), *bob, 0, 0, 4, kPassword, views));
  EXPECT_EQ(Ids(views), IdList{4});

  auto found = FindMessageByUuid(Ctx(), *bob, "u1", kPassword);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->DbId, 1);
  EXPECT_EQ(FindMessageByUuid(Ctx(), *bob, "u3", kPassword).error().text(), "message with UUID u3 not found");
}

// The search goes through databases from newest to oldest, and through the rows of each from the
// highest id down.
TEST_F(MsgDbRead, FindTakesNewestMatch) {
  // The same status uuid in both databases and twice in the current one.
  auto bob = NewContact("bob");
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("old", "dup"), {}, kPassword));
  const std::string older = bob->DbIds[0];
  bob->DbIds.push_back(NewUuid());
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("first", "dup"), {}, kPassword));
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("second", "dup"), {}, kPassword));
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("other", "x"), {}, kPassword));

  auto found = FindMessageByUuid(Ctx(), *bob, "dup", kPassword);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DbFile, bob->DbIds[1]);
  // The current database holds first, second and other as rows 1 to 3, so row 2 is its newest
  // "dup".
  EXPECT_EQ(found->DbId, 2);
  EXPECT_EQ(found->Message.data(), "second");

  // A current database that cannot be read is passed over.
  std::filesystem::remove(DbFile(bob->DbIds[1]));
  // A folder in place of the file makes opening fail. With the file merely removed, SQLite could
  // create an empty database there.
  std::filesystem::create_directory(DbFile(bob->DbIds[1]));
  found = FindMessageByUuid(Ctx(), *bob, "dup", kPassword);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->DbFile, older);
  EXPECT_EQ(found->Message.data(), "old");
}

TEST_F(MsgDbRead, AcknowledgementsRewriteTheRow) {
  struct Case {
    uint64_t received, processed;
    uint64_t wantReceived, wantProcessed;
  };
  // A zero argument keeps the stored time and any other value replaces it: {100, 0} on the stored
  // 7 and 8 gives 100 and 8.
  const Case cases[] = {
      {0, 0, 7, 8},
      {100, 0, 100, 8},
      {0, 200, 7, 200},
      {100, 200, 100, 200},
  };
  for (const Case& c : cases) {
    auto bob = NewContact("bob");
    auto um = Text("hi", "target");
    um.mutable_status()->set_sent(5);
    um.mutable_status()->set_received(7);
    um.mutable_status()->set_processed(8);
    um.mutable_status()->set_reply_to_uuid("earlier");
    ASSERT_TRUE(storeMessage(Ctx(), bob, um, {}, kPassword));
    // A newer neighbour row shows that the update finds its target by uuid and does not simply
    // take the last row.
    StoreNumbered(bob, 1, 2);
    const auto before = queryRows(DbFile(bob->DbIds[0]), "SELECT hex(m) FROM message WHERE id = 1");

    ASSERT_TRUE(UpdateMessageAck(Ctx(), *bob, "target", c.received, c.processed, kPassword));

    auto found = FindMessageByUuid(Ctx(), *bob, "target", kPassword);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->DbId, 1);
    const auto& st = found->Message.status();
    EXPECT_EQ(st.received(), c.wantReceived);
    EXPECT_EQ(st.processed(), c.wantProcessed);
    EXPECT_EQ(st.sent(), 5u);
    EXPECT_EQ(st.reply_to_uuid(), "earlier");
    EXPECT_EQ(found->Message.data(), "hi");
    // The row was written again (fresh sealing) even when nothing changed.
    EXPECT_NE(queryRows(DbFile(bob->DbIds[0]), "SELECT hex(m) FROM message WHERE id = 1"), before);
    EXPECT_EQ(queryRows(DbFile(bob->DbIds[0]), "SELECT COUNT(*) FROM message")[0][0], "2");
  }
}

TEST_F(MsgDbRead, AcknowledgementEdgeCases) {
  auto bob = NewContact("bob");
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("no status"), {}, kPassword));
  // A message without a status answers to the empty uuid and gets an empty status.
  ASSERT_TRUE(UpdateMessageAck(Ctx(), *bob, "", 0, 0, kPassword));
  auto found = FindMessageByUuid(Ctx(), *bob, "", kPassword);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Message.has_status());
  // The status is present but has no fields set, hence zero encoded bytes.
  EXPECT_EQ(found->Message.status().ByteSizeLong(), 0u);

  auto missing = UpdateMessageAck(Ctx(), *bob, "nope", 1, 1, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "message with UUID nope not found");

  // An update of a row that does not exist changes nothing and is no error.
  vesklib::DbMessage dbm;
  dbm.set_data("ghost");
  ASSERT_TRUE(UpdateDbMessage(Ctx(), dbm, bob->DbIds[0], 99, kPassword));
  // Row 99 was not inserted either; the original row is still alone.
  EXPECT_EQ(queryRows(DbFile(bob->DbIds[0]), "SELECT id FROM message"), (std::vector<std::vector<std::string>>{{"1"}}));
}

// Both databases have a row 1, u1 in the older and u3 in the current one, so the update must use
// the database id that the search found as well as the row id.
TEST_F(MsgDbRead, AcknowledgementInOlderDatabase) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 2);
  const std::string older = bob->DbIds[0];
  bob->DbIds.push_back(NewUuid());
  StoreNumbered(bob, 2, 3);
  ASSERT_TRUE(UpdateMessageAck(Ctx(), *bob, "u1", 11, 0, kPassword));
  auto found = FindMessageByUuid(Ctx(), *bob, "u1", kPassword);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DbFile, older);
  EXPECT_EQ(found->DbId, 1);
  EXPECT_EQ(found->Message.status().received(), 11u);
  EXPECT_EQ(getMessageCount(Ctx(), older).value(), 2);
  EXPECT_EQ(getMessageCount(Ctx(), bob->DbIds[1]).value(), 2);
}

}  // namespace
}  // namespace vesk::client::testing
