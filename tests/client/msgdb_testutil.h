// Small helpers for the message database and send queue tests: a scratch
// folder removed at the end, and row reads straight through SQLite.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sqlitedb.h"
#include "lib/util/random.h"

namespace vesk::client::testutil {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() / ("vesk-" + tag + "-" + RandomAlphanumeric(10))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str() const { return path_.string(); }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One SQLite value read back as text, "NULL" for SQL NULL.
inline std::string cellText(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return "NULL";
  return columnText(stmt, col);
}

// Every row of a query as texts; fails the test on a SQLite error.
inline std::vector<std::vector<std::string>> queryRows(const std::string& dbFile, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  auto db = openSqlite(dbFile);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  if (!db) return rows;
  auto stmt = prepareStatement(db->get(), sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().text());
  if (!stmt) return rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt->get()); ++c) row.push_back(cellText(stmt->get(), c));
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db->get());
  return rows;
}

}  // namespace vesk::client::testutil
