// Thin RAII layer over the SQLite C API, the one for the whole tree: the
// client's message databases and send queues and the server's store use it.
// A handle or statement is released on every path out of the scope that owns
// it. Every connection is opened with a busy time-out of 5000 ms, so a
// database locked by another process is waited for, not failed at once.
// A handle must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

inline constexpr int kSqliteBusyTimeoutMs = 5000;

// Opens the database at path read-write, creating the file when missing.
// extraFlags (SQLITE_OPEN_*) are added to the open: SQLITE_OPEN_NOMUTEX for a
// handle whose owner serialises its use itself.
Result<SqliteDb> openSqlite(const std::string& path, int extraFlags = 0);

// The connection's last error as SQLite words it. A statement naming a table
// that does not exist gives kind kNotFound.
Error sqliteError(sqlite3* db);

// Compiles one statement; the error is SQLite's text (and kind, see above).
Result<SqliteStmt> prepareStatement(sqlite3* db, std::string_view sql);

// One IMMEDIATE transaction on a connection: Begin takes the write lock at
// once, so no other writer slips in between a read and the writes that depend
// on it. Rolled back when the scope ends without Commit, on every path.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(sqlite3* db) : db_(db) {}
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // BEGIN IMMEDIATE; the error is SQLite's.
  Status Begin();
  // COMMIT; on failure the transaction is rolled back and SQLite's error returned.
  Status Commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Binders for positional parameters (1-based). Each copies its value.
Status bindBlob(sqlite3* db, sqlite3_stmt* stmt, int index, const Bytes& value);
Status bindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view value);
Status bindInt64(sqlite3* db, sqlite3_stmt* stmt, int index, int64_t value);
Status bindNull(sqlite3* db, sqlite3_stmt* stmt, int index);

namespace sqlite_detail {
inline Status bindOne(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view v) {
  return bindText(db, stmt, index, v);
}
inline Status bindOne(sqlite3* db, sqlite3_stmt* stmt, int index, const Bytes& v) {
  return bindBlob(db, stmt, index, v);
}
inline Status bindOne(sqlite3* db, sqlite3_stmt* stmt, int index, int64_t v) { return bindInt64(db, stmt, index, v); }
}  // namespace sqlite_detail

// Binds values to ?1, ?2, ... in order, each by its type: text (strings),
// blob (Bytes) or integer. Stops at the first failure and returns it.
template <class... Values>
Status bindAll([[maybe_unused]] sqlite3* db, [[maybe_unused]] sqlite3_stmt* stmt, const Values&... values) {
  int index = 0;
  Status st;
  (void)((st = sqlite_detail::bindOne(db, stmt, ++index, values)) && ...);
  return st;
}

// Steps a statement that returns no rows until it is done.
Status execStatement(sqlite3* db, sqlite3_stmt* stmt);

// Runs one or more statements given as text, none with parameters (schemas,
// pragmas); the error is SQLite's.
Status execScript(sqlite3* db, const char* sql);

// A column's octets (empty for NULL).
Bytes columnBlob(sqlite3_stmt* stmt, int column);
std::string columnText(sqlite3_stmt* stmt, int column);

}  // namespace vesk
