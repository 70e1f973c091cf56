#include "lib/sqlitedb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/util/fd.h"
#include "lib/util/files.h"

namespace vesk {

Error sqliteError(sqlite3* db) {
  if (db == nullptr) return Error("sqlite: out of memory");
  std::string text = sqlite3_errmsg(db);
  // SQLite has no code of its own for a missing table (it is SQLITE_ERROR like
  // any syntax error); its message is the only place that tells, so it is
  // read here once and callers branch on the kind.
  if (sqlite3_errcode(db) == SQLITE_ERROR && text.starts_with("no such table"))
    return Error(ErrorKind::kNotFound, std::move(text));
  if (sqlite3_errcode(db) == SQLITE_FULL) return Error(ErrorKind::kNoSpace, std::move(text));
  return Error(std::move(text));
}

SqliteTransaction::~SqliteTransaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status SqliteTransaction::Begin() {
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(sqliteError(db_));
  open_ = true;
  return {};
}

Status SqliteTransaction::Commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(sqliteError(db_));
  open_ = false;
  return {};
}

Result<SqliteDb> openSqlite(const std::string& path, int extraFlags) {
  // SQLite would create the file 0644 before the mask; what it holds is
  // private. Its journal files take the database file's mode.
  Fd created(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!created) return Fail(PathError("open", path, errno));
  // Closed before SQLite opens the file: closing any descriptor of a file
  // drops every lock this process holds on it.
  created.reset();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extraFlags, nullptr);
  SqliteDb db(raw);  // a failed open still hands out a handle to close
  if (rc != SQLITE_OK) {
    if (!db) return Fail(sqlite3_errstr(rc));
    return Fail(sqliteError(db.get()));
  }
  if (sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs) != SQLITE_OK) return Fail(sqliteError(db.get()));
  return db;
}

Result<SqliteStmt> prepareStatement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return Fail(sqliteError(db));
  if (!stmt) return Fail("sqlite: empty statement");
  return stmt;
}

namespace {
Status bindResult(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return Fail(sqliteError(db));
  return {};
}
}  // namespace

Status bindBlob(sqlite3* db, sqlite3_stmt* stmt, int index, const Bytes& value) {
  // An empty vector may have no storage; bind a zero-length blob, not NULL.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return bindResult(db, sqlite3_bind_blob64(stmt, index, data, value.size(), SQLITE_TRANSIENT));
}

Status bindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view value) {
  return bindResult(db, sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status bindInt64(sqlite3* db, sqlite3_stmt* stmt, int index, int64_t value) {
  return bindResult(db, sqlite3_bind_int64(stmt, index, value));
}

Status bindNull(sqlite3* db, sqlite3_stmt* stmt, int index) { return bindResult(db, sqlite3_bind_null(stmt, index)); }

Status execStatement(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqliteError(db));
  }
}

Status execScript(sqlite3* db, const char* sql) {
  // The connection keeps the message sqlite3_exec would hand back as a copy.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(sqliteError(db));
  return {};
}

Bytes columnBlob(sqlite3_stmt* stmt, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
  int n = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || n <= 0) return {};
  return Bytes(data, data + n);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  int n = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || n <= 0) return {};
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace vesk
