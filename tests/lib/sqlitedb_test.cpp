// The shared SQLite layer: values reach the statement as the type they are,
// and failures carry SQLite's words and the kind callers branch on.
#include "lib/sqlitedb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/util/random.h"

namespace vesk {
namespace {

// Gives each test its own database file. The random suffix keeps tests that run at the same time
// apart.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openSqlite(path_.string());
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    // The connection is given up before its file is removed.
    db_.reset();
    std::filesystem::remove(path_);
  }
  std::filesystem::path path_ = std::filesystem::temp_directory_path() / ("vesk-sqlite-" + RandomAlphanumeric(10));
  SqliteDb db_;
};

TEST_F(SqliteLayer, BindAllBindsEachValueAsItsType) {
  // typeof reports the type SQLite itself received. For the empty blob it is the deciding check: a
  // NULL would also read as 0 through the length column. Parameters count from 1, result columns
  // from 0.
  auto stmt = prepareStatement(db_.get(), "SELECT typeof(?1), typeof(?2), length(?2), typeof(?3), ?3, typeof(?4)");
  ASSERT_TRUE(stmt);
  // An empty blob must stay a blob: NOT NULL columns refuse it otherwise.
  ASSERT_TRUE(bindAll(db_.get(), stmt->get(), std::string("t"), Bytes{}, int64_t{-7}, Bytes{1, 2}));
  ASSERT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
  EXPECT_EQ(columnText(stmt->get(), 0), "text");
  EXPECT_EQ(columnText(stmt->get(), 1), "blob");
  EXPECT_EQ(sqlite3_column_int64(stmt->get(), 2), 0);
  EXPECT_EQ(columnText(stmt->get(), 3), "integer");
  EXPECT_EQ(sqlite3_column_int64(stmt->get(), 4), -7);
  EXPECT_EQ(columnText(stmt->get(), 5), "blob");
}

TEST_F(SqliteLayer, BindAllFailsOnAValueWithoutAPlace) {
  auto stmt = prepareStatement(db_.get(), "SELECT ?1");
  ASSERT_TRUE(stmt);
  // The statement has a single parameter, so the second value is bound to index 2 and SQLite
  // answers with its range error. Surplus values are thus reported, not dropped.
  auto st = bindAll(db_.get(), stmt->get(), int64_t{1}, int64_t{2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "column index out of range");
}

TEST_F(SqliteLayer, ExecScriptRunsEveryStatementAndReportsSqlitesError) {
  // A count of 2 below needs all three statements to have run. The table must also stay for the
  // "already exists" case further down.
  ASSERT_TRUE(execScript(db_.get(), "CREATE TABLE t(a); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)"));
  auto count = prepareStatement(db_.get(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(sqlite3_step(count->get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count->get(), 0), 2);

  struct Case {
    const char* sql;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"INSERT INTO nowhere VALUES(1)", "no such table: nowhere", ErrorKind::kNotFound},
      {"CREATE TABLE t(a)", "table t already exists", ErrorKind::kOther},
      {"SELEKT 1", "near \"SELEKT\": syntax error", ErrorKind::kOther},
  };
  // Only the missing table maps to kNotFound; the other two failures stay kOther.
  for (const auto& c : cases) {
    auto st = execScript(db_.get(), c.sql);
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().kind(), c.kind) << c.sql;
  }
}

}  // namespace
}  // namespace vesk
