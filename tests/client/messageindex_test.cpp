// The index of the message databases: rows indexed as they are inserted,
// lookups that open only the matching row, and a database written before the
// index (the message table alone) indexed by later lookups, a bounded number
// of rows each, or whole when an acknowledgement needs a row beyond, and
// still readable as before; index writes that fail lose no match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/msgdb_fixture.h"
#include "lib/client/messageindex.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/parallel.h"

namespace vesk::client::testing {
namespace {

using testutil::queryRows;

class MessageIndex : public MsgDbTest {
 protected:
  // What a lookup costs, and where it found the uuid (row 0: nowhere).
  struct Lookup {
    int64_t row = 0;
    int opened = 0;
  };
  Lookup Find(const Peer& peer, const std::string& uuid, std::string_view password = kPassword) {
    LookupCost cost;
    auto found = FindMessageByUuid(Ctx(), peer, uuid, password, &cost);
    return {found ? found->DbId : 0, cost.rowsOpened};
  }

  std::string Count(const std::string& dbFile, const std::string& sql) { return queryRows(dbFile, sql).at(0).at(0); }

  // A database as a client without the index writes it: the message table
  // alone, rows 1..n with status uuids uuids[0..n-1], sealed with password.
  void WriteOldDatabase(const std::string& dbFile, const std::vector<std::string>& uuids, std::string_view password = kPassword) {
    std::vector<Bytes> rows(uuids.size());
    ParallelFor(uuids.size(), [&](size_t i) {
      vesklib::DbMessage dbm;
      dbm.set_outbound(true);
      dbm.set_data("old " + std::to_string(i + 1));
      dbm.mutable_status()->set_uuid(uuids[i]);
      rows[i] = SymEncrypt(password, Encode(dbm).value()).value();
    });
    auto db = openSqlite(dbFile).value();
    if (queryRows(dbFile, "SELECT name FROM sqlite_master WHERE name = 'message'").empty()) {
      ASSERT_TRUE(execScript(db.get(), kCreateMessageTable));
    }
    for (const Bytes& row : rows) {
      auto stmt = prepareStatement(db.get(), kInsertMessage).value();
      ASSERT_TRUE(bindBlob(db.get(), stmt.get(), 1, row));
      ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    }
  }

  static std::vector<std::string> Uuids(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(NewUuid());
    return out;
  }
};

TEST_F(MessageIndex, RowsAreIndexedAsInsertedAndFoundAlone) {
  auto bob = NewContact("bob");
  const auto uuids = Uuids(5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storeMessage(Ctx(), bob, Text("m", uuids[i]), {}, kPassword));
  std::vector<Bytes> rows;
  RowIndex index{{uuids[3], uuids[4]}, kPassword};
  for (int i = 3; i < 5; ++i) rows.push_back(sealMessage(Ctx(), *bob, Text("m", uuids[i]), kPassword).value().row);
  ASSERT_TRUE(insertSealedRows(Ctx(), bob->DbIds.back(), rows, 0, &index));
  // A message stored again with the same uuid: the newest row is the one found.
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("again", uuids[1]), {}, kPassword));

  const std::string file = DbFile(bob->DbIds.back());
  EXPECT_EQ(Count(file, "SELECT COUNT(*) FROM message_index_key"), "1");
  EXPECT_EQ(Count(file, "SELECT COUNT(*) FROM message_index WHERE length(digest) = 32"), "6");
  EXPECT_EQ(Count(file, "SELECT COUNT(DISTINCT digest) FROM message_index"), "5");
  // No uuid is kept in the clear anywhere in the file.
  std::ifstream in(file, std::ios::binary);
  const std::string octets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& u : uuids) EXPECT_EQ(octets.find(u), std::string::npos) << u;

  struct Case {
    std::string uuid;
    int64_t row;
    int opened;
  };
  const Case cases[] = {
      {uuids[0], 1, 1}, {uuids[4], 5, 1}, {uuids[1], 6, 1}, {NewUuid(), 0, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    Lookup got = Find(*bob, c.uuid);
    EXPECT_EQ(got.row, c.row) << c.uuid;
    EXPECT_EQ(got.opened, c.opened) << c.uuid;
  }
  // An acknowledgement opens the one row and leaves it indexed.
  ASSERT_TRUE(UpdateMessageAck(Ctx(), *bob, uuids[2], 7, 0, kPassword));
  auto acked = FindMessageByUuid(Ctx(), *bob, uuids[2], kPassword);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->Message.status().received(), 7u);
  EXPECT_EQ(Find(*bob, uuids[2]).opened, 1);
}

TEST_F(MessageIndex, OldDatabaseIsIndexedByLookupsInBoundedSteps) {
  auto bob = NewContact("bob");
  bob->DbIds = {NewUuid()};
  const std::string file = DbFile(bob->DbIds.back());
  const int n = kIndexFillPerLookup + 36;
  const auto uuids = Uuids(n);
  WriteOldDatabase(file, uuids);
  const auto before = queryRows(file, "SELECT id, hex(m) FROM message ORDER BY id");

  // Each lookup that misses opens at most kIndexFillPerLookup rows not indexed
  // yet, newest first, and stops at its match; once every row is indexed a
  // missing uuid opens none.
  struct Step {
    const char* what;
    std::string uuid;
    int64_t row;
    int opened;
    int indexed;  // rows with an index entry afterwards
  };
  const Step steps[] = {
      {"newest, found at once", uuids[n - 1], n, 1, 1},
      {"unknown, one full step", NewUuid(), 0, kIndexFillPerLookup, 1 + kIndexFillPerLookup},
      {"oldest, among the rest", uuids[0], 1, n - 1 - kIndexFillPerLookup, n},
      {"unknown, all indexed", NewUuid(), 0, 0, n},
      {"oldest again", uuids[0], 1, 1, n},
      {"one in the middle", uuids[n / 2], n / 2 + 1, 1, n},
  };
  for (const Step& s : steps) {
    Lookup got = Find(*bob, s.uuid);
    EXPECT_EQ(got.row, s.row) << s.what;
    EXPECT_EQ(got.opened, s.opened) << s.what;
    EXPECT_EQ(Count(file, "SELECT COUNT(*) FROM message_index WHERE digest IS NOT NULL"), std::to_string(s.indexed)) << s.what;
  }
  // The message table is as the old client left it, and rows it adds later
  // are found too (the next lookup that misses indexes them).
  EXPECT_EQ(queryRows(file, "SELECT id, hex(m) FROM message ORDER BY id"), before);
  EXPECT_EQ(Count(file, "SELECT sql FROM sqlite_master WHERE name = 'message'"), kCreateMessageTable);
  const auto later = Uuids(2);
  WriteOldDatabase(file, later);
  EXPECT_EQ(Find(*bob, later[0]).row, n + 1);
  EXPECT_EQ(Find(*bob, later[1]).opened, 1);
  EXPECT_EQ(Find(*bob, NewUuid()).opened, 0);
  std::vector<InternalUserMessage> views;
  ASSERT_TRUE(loadNewMessages(Ctx(), *bob, n, kPassword, views));
  EXPECT_EQ(Ids(views), (std::vector<int64_t>{n + 2, n + 1}));
}

TEST_F(MessageIndex, AcknowledgementsForAllOfAnOldDatabaseAreApplied) {
  auto bob = NewContact("bob");
  bob->DbIds = {NewUuid()};
  const std::string file = DbFile(bob->DbIds.back());
  const int n = 100;  // more rows than one lookup opens
  const auto uuids = Uuids(n);
  WriteOldDatabase(file, uuids);

  // An answer acknowledging every sent message, oldest first: none is lost
  // to a lookup that gave up before reaching its row.
  for (int i = 0; i < n; ++i) {
    auto st = UpdateMessageAck(Ctx(), *bob, uuids[i], 1000 + i, 0, kPassword);
    EXPECT_TRUE(st) << i << ": " << st.error().text();
  }
  EXPECT_EQ(Count(file, "SELECT COUNT(*) FROM message_index WHERE digest IS NOT NULL"), std::to_string(n));
  for (int i = 0; i < n; ++i) {
    LookupCost cost;
    auto found = FindMessageByUuid(Ctx(), *bob, uuids[i], kPassword, &cost);
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->DbId, i + 1);
    EXPECT_EQ(found->Message.status().received(), static_cast<uint64_t>(1000 + i)) << i;
    EXPECT_EQ(cost.rowsOpened, 1) << i;
  }
  EXPECT_EQ(Find(*bob, NewUuid()).opened, 0);
}

TEST_F(MessageIndex, AFailedIndexWriteStillFindsTheRow) {
  // Index writes refused as a full disk or a lock held past the timeout
  // would refuse them, in a database with no index key yet and in one keyed.
  struct Case {
    const char* what;
    bool keyed;
  };
  const Case cases[] = {{"old database, no key", false}, {"keyed, rows an old client added", true}};
  for (const Case& c : cases) {
    auto bob = NewContact("bob");
    bob->DbIds = {NewUuid()};
    const std::string file = DbFile(bob->DbIds.back());
    if (c.keyed) StoreNumbered(bob, 2);
    const auto uuids = Uuids(3);
    WriteOldDatabase(file, uuids);
    {
      auto db = openSqlite(file).value();
      ASSERT_TRUE(execScript(db.get(), kCreateIndexTables));
      ASSERT_TRUE(execScript(db.get(),
                             "CREATE TRIGGER refuse_index BEFORE INSERT ON message_index BEGIN SELECT RAISE(ABORT, 'full'); END;\n"
                             "CREATE TRIGGER refuse_key BEFORE INSERT ON message_index_key BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }
    const std::string indexed = Count(file, "SELECT COUNT(*) FROM message_index");
    const int64_t first = c.keyed ? 3 : 1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Find(*bob, uuids[i]).row, first + i) << c.what << " " << i;
    auto st = UpdateMessageAck(Ctx(), *bob, uuids[0], 7, 0, kPassword);
    EXPECT_TRUE(st) << c.what;
    auto found = FindMessageByUuid(Ctx(), *bob, uuids[0], kPassword);
    EXPECT_EQ(found ? found->Message.status().received() : 0, 7u) << c.what;
    EXPECT_EQ(Count(file, "SELECT COUNT(*) FROM message_index"), indexed) << c.what;
  }
}

TEST_F(MessageIndex, OnlyThePasswordOfTheRowsKeysAnOldDatabase) {
  auto bob = NewContact("bob");
  bob->DbIds = {NewUuid()};
  const std::string file = DbFile(bob->DbIds.back());
  const auto uuids = Uuids(3);
  WriteOldDatabase(file, uuids);

  // A password that opens no row gives up at the first and keys nothing.
  EXPECT_EQ(Find(*bob, uuids[0], "wrong").opened, 1);
  EXPECT_TRUE(queryRows(file, "SELECT name FROM sqlite_master WHERE name = 'message_index_key'").empty());
  EXPECT_EQ(Find(*bob, uuids[0]).row, 1);
  // Once keyed, the index is the database password's: another one is not
  // let near the rows, and costs no row opened.
  EXPECT_EQ(Find(*bob, uuids[1], "wrong").opened, 0);
  EXPECT_EQ(Find(*bob, uuids[1], "wrong").row, 0);
  EXPECT_EQ(Find(*bob, uuids[1]).opened, 1);
}

TEST_F(MessageIndex, RowsUnderAnotherPasswordAreOpenedOnce) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 2);
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("m3", "u3"), {}, "another password"));
  EXPECT_EQ(Find(*bob, "u3").opened, 1);  // the one row the index lacks
  EXPECT_EQ(Find(*bob, "u3").opened, 0);
  EXPECT_EQ(Count(DbFile(bob->DbIds.back()), "SELECT COUNT(*) FROM message_index WHERE digest IS NULL"), "1");
  EXPECT_EQ(Find(*bob, "u2").row, 2);
}

}  // namespace
}  // namespace vesk::client::testing
