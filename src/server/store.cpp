#include "server/store.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/keypair.h"
#include "lib/sqlitedb.h"
#include "lib/util/fd.h"
#include "lib/util/random.h"

namespace vesk::server {

namespace {

// A failure reads "store: <what>: <SQLite's message>"; a script's has no <what>.
std::unexpected<Error> StoreFail(const std::string& what, const Error& cause) { return Fail("store: " + what, cause); }
std::unexpected<Error> LastFail(sqlite3* db, const std::string& what) { return StoreFail(what, sqliteError(db)); }

template <class T>
Result<T> Labelled(const char* what, Result<T> r) {
  if (!r) return StoreFail(what, r.error());
  return r;
}

// Readies a statement for another run with values bound to ?1, ?2, ...
template <class... Values>
Status Rebind(sqlite3* db, sqlite3_stmt* s, const Values&... values) {
  sqlite3_reset(s);
  return Labelled("bind", bindAll(db, s, values...));
}

// Compiles sql with values bound to ?1, ?2, ...
template <class... Values>
Result<SqliteStmt> Statement(sqlite3* db, std::string_view sql, const Values&... values) {
  auto stmt = Labelled("prepare", prepareStatement(db, sql));
  if (!stmt) return stmt;
  if (auto st = Rebind(db, stmt->get(), values...); !st) return std::unexpected(st.error());
  return stmt;
}

// Runs a statement that returns no rows.
Status Run(sqlite3* db, sqlite3_stmt* s, const char* what) { return Labelled(what, execStatement(db, s)); }

Status Exec(sqlite3* db, const char* sql) {
  if (auto st = execScript(db, sql); !st) return Fail("store", st.error());
  return {};
}

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  destination TEXT NOT NULL,
  body BLOB NOT NULL,
  stored INTEGER NOT NULL,
  claim INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS messages_by_destination ON messages(destination, id);
CREATE TABLE IF NOT EXISTS invitations(
  shortcode TEXT PRIMARY KEY,
  uuid TEXT NOT NULL,
  temp_key TEXT NOT NULL,
  password_digest BLOB NOT NULL,
  payload BLOB NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS invitations_by_uuid ON invitations(uuid);
CREATE TABLE IF NOT EXISTS answers(
  uuid TEXT PRIMARY KEY,
  temp_key TEXT NOT NULL,
  from_key TEXT NOT NULL,
  payload BLOB NOT NULL,
  expires INTEGER NOT NULL,
  handed INTEGER NOT NULL DEFAULT 0,
  claim INTEGER NOT NULL DEFAULT 0,
  posted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS answers_by_temp_key ON answers(temp_key);
CREATE TABLE IF NOT EXISTS bound_keys(
  fingerprint TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  since INTEGER NOT NULL,
  used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS seen_requests(
  digest BLOB PRIMARY KEY,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS seen_requests_by_expiry ON seen_requests(expires);
CREATE TABLE IF NOT EXISTS usage(
  destination TEXT PRIMARY KEY,
  count INTEGER NOT NULL,
  bytes INTEGER NOT NULL);
)";

// Columns added after the first release; a database from before gets them.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    // 1: in an answer to a client that confirms what it stored; kept until it does.
    {"messages", "awaiting", "INTEGER NOT NULL DEFAULT 0"},
    {"answers", "awaiting", "INTEGER NOT NULL DEFAULT 0"},
    // 1: handed out once. No longer written or read (an invitation now stays
    // fetchable until answered); kept so the schema stays one across versions.
    {"invitations", "fetched", "INTEGER NOT NULL DEFAULT 0"},
};

// What each destination holds, kept by the database itself so no path that
// adds or removes a message can forget it. Rebuilt on open (cheap, and it
// heals a database from before the table existed).
constexpr const char* kUsage = R"(
CREATE TRIGGER IF NOT EXISTS usage_add AFTER INSERT ON messages BEGIN
  INSERT INTO usage(destination, count, bytes) VALUES(new.destination, 1, length(new.body))
  ON CONFLICT(destination) DO UPDATE SET count=count+1, bytes=bytes+length(new.body);
END;
CREATE TRIGGER IF NOT EXISTS usage_remove AFTER DELETE ON messages BEGIN
  UPDATE usage SET count=count-1, bytes=bytes-length(old.body) WHERE destination=old.destination;
  DELETE FROM usage WHERE destination=old.destination AND count<=0;
END;
DELETE FROM usage;
INSERT INTO usage(destination, count, bytes)
  SELECT destination, count(*), sum(length(body)) FROM messages GROUP BY destination;
)";


// Made after the bindings are by fingerprint (MigrateBindings).
constexpr const char* kBindingIndexes = R"(
CREATE INDEX IF NOT EXISTS bound_keys_by_address ON bound_keys(address);
CREATE INDEX IF NOT EXISTS bound_keys_by_use ON bound_keys(used);
)";

// A binding proven again is marked used at most this often.
constexpr int64_t kBindingTouchSeconds = 86400;

Result<bool> HasColumn(sqlite3* db, const char* table, const char* column) {
  auto info = Statement(db, std::string("PRAGMA table_info(") + table + ")");
  if (!info) return std::unexpected(info.error());
  int rc;
  while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
    if (columnText(info->get(), 1) == column) return true;
  }
  if (rc != SQLITE_DONE) return LastFail(db, "table info");
  return false;
}

// An older version bound each key by its text, so one key framed many ways
// took many rows. Each becomes its key's fingerprint, as used now (its
// owner may have polled every day since); a text that names no key could
// never have been proven, and goes.
Status MigrateBindings(sqlite3* db, int64_t now) {
  auto old = HasColumn(db, "bound_keys", "lookup_key");
  if (!old) return std::unexpected(old.error());
  if (!*old) return {};
  SqliteTransaction tx(db);
  if (auto st = Labelled("begin", tx.Begin()); !st) return st;
  if (auto st = Exec(db, "ALTER TABLE bound_keys RENAME TO bound_keys_by_text"); !st) return st;
  if (auto st = Exec(db, kSchema); !st) return st;
  auto rows = Statement(db, "SELECT lookup_key, since FROM bound_keys_by_text");
  if (!rows) return std::unexpected(rows.error());
  auto ins = Statement(db,
                       "INSERT INTO bound_keys(fingerprint, address, since, used) VALUES(?1, '', ?2, ?3) "
                       "ON CONFLICT(fingerprint) DO UPDATE SET since=min(since, excluded.since)");
  if (!ins) return std::unexpected(ins.error());
  int rc;
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
    auto fp = KeyIdentity(columnText(rows->get(), 0));
    if (!fp) continue;
    if (auto st = Rebind(db, ins->get(), *fp, sqlite3_column_int64(rows->get(), 1), now); !st) return st;
    if (auto st = Run(db, ins->get(), "migrate binding"); !st) return st;
  }
  if (rc != SQLITE_DONE) return LastFail(db, "select old bindings");
  rows->reset();
  if (auto st = Exec(db, "DROP TABLE bound_keys_by_text"); !st) return st;
  return Labelled("commit", tx.Commit());
}

Result<uint64_t> CountBound(sqlite3* db) {
  auto s = Statement(db, "SELECT count(*) FROM bound_keys");
  if (!s) return std::unexpected(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return LastFail(db, "count bound keys");
  return static_cast<uint64_t>(sqlite3_column_int64(s->get(), 0));
}

bool SameDigest(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string KeysAsJson(const std::vector<std::string>& keys) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& k : keys) arr.push_back(k);
  // Keys arrive decoded from a request and are valid UTF-8; replace anything
  // else rather than throw.
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The folder's entry for path reaches the disk.
Status SyncDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = SyncFolder(dir.empty() ? "." : dir); !st) return Fail("store", st.error());
  return {};
}

Status AddColumn(sqlite3* db, const AddedColumn& c) {
  auto has = HasColumn(db, c.table, c.column);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return Exec(db, (std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition).c_str());
}

}  // namespace

template <class F>
auto Store::Durably(F&& body) -> decltype(body()) {
  uint64_t write = 0;
  auto result = [&] {
    std::lock_guard lock(mu_);
    const int64_t before = sqlite3_total_changes64(db());
    auto r = body();
    if (sqlite3_total_changes64(db()) != before) write = ++written_;
    return r;
  }();
  if (!result || write == 0) return result;
  if (auto st = AwaitDurable(write); !st) return std::unexpected(st.error());
  return result;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, int64_t now) {
  // openSqlite would create it too; done here first so that a failure reads
  // as the store has always worded it.
  Fd created(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!created) return Fail("store: open " + path + ": " + std::strerror(errno));
  // Closed before SQLite opens the file: closing any descriptor of a file
  // drops every lock this process holds on it.
  created.reset();
  // One connection behind the store's own mutex: SQLite's would be a second lock.
  auto db = openSqlite(path, SQLITE_OPEN_NOMUTEX);
  if (!db) return Fail("store: open " + path, db.error());
  std::unique_ptr<Store> store(new Store(std::move(*db), path + "-wal"));
  sqlite3* raw = store->db();
  // NORMAL: a commit writes the log without waiting for the disk; Durably
  // waits, sharing one sync among the requests that committed meanwhile.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto st = Exec(raw, sql); !st) return std::unexpected(st.error());
  }
  for (const auto& c : kAddedColumns) {
    if (auto st = AddColumn(raw, c); !st) return std::unexpected(st.error());
  }
  if (auto st = MigrateBindings(raw, now); !st) return std::unexpected(st.error());
  if (auto st = Exec(raw, kBindingIndexes); !st) return std::unexpected(st.error());
  auto bound = CountBound(raw);
  if (!bound) return std::unexpected(bound.error());
  store->boundKeys_ = *bound;
  // A restart hands everything out again: answers in flight or unconfirmed
  // may never have landed.
  for (const char* sql : {kUsage, "UPDATE messages SET claim=0, awaiting=0 WHERE claim<>0",
                          "UPDATE answers SET claim=0, awaiting=0 WHERE claim<>0"}) {
    if (auto st = Exec(raw, sql); !st) return std::unexpected(st.error());
  }
  // The log file may have just been created: its name must last too.
  if (auto st = store->SyncLog(); !st) return std::unexpected(st.error());
  if (auto st = SyncDirOf(path); !st) return std::unexpected(st.error());
  return store;
}

Status Store::SyncLog() {
  Fd log(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  // No log: everything is in the database file, synced when it was copied there.
  if (!log) return errno == ENOENT ? Status{} : Fail("store: open " + logPath_ + ": " + std::strerror(errno));
  if (::fdatasync(log.get()) != 0) return Fail("store: sync " + logPath_ + ": " + std::strerror(errno));
  return {};
}

Status Store::AwaitDurable(uint64_t write) {
  std::unique_lock lock(syncMu_);
  while (synced_ < write) {
    if (syncing_) {
      syncCv_.wait(lock);
      continue;
    }
    // Whatever was written by now is in the log file; one sync covers it all.
    syncing_ = true;
    uint64_t upTo = written_.load();
    lock.unlock();
    Status st = SyncLog();
    lock.lock();
    syncing_ = false;
    if (st) synced_ = std::max(synced_, upTo);
    syncCv_.notify_all();
    if (!st) return st;
  }
  return {};
}

Status Store::RunEach(std::initializer_list<const char*> sqls, int64_t value, const char* what) {
  return Durably([&]() -> Status {
    SqliteTransaction tx(db());
    if (auto st = Labelled("begin", tx.Begin()); !st) return st;
    for (const char* sql : sqls) {
      auto s = Statement(db(), sql, value);
      if (!s) return std::unexpected(s.error());
      if (auto st = Run(db(), s->get(), what); !st) return st;
    }
    return Labelled("commit", tx.Commit());
  });
}

Status Store::PutMessages(const std::vector<std::pair<std::string, Bytes>>& messages, int64_t now,
                          const Quota& quota) {
  if (messages.empty()) return {};
  return Durably([&]() -> Status {
    sqlite3* db = this->db();
    SqliteTransaction tx(db);
    if (auto st = Labelled("begin", tx.Begin()); !st) return st;
    auto ins = Statement(db, "INSERT INTO messages(destination, body, stored) VALUES(?1, ?2, ?3)");
    if (!ins) return std::unexpected(ins.error());
    auto used = Statement(db, "SELECT count, bytes FROM usage WHERE destination=?1");
    if (!used) return std::unexpected(used.error());
    for (const auto& [destination, body] : messages) {
      if (auto st = Rebind(db, ins->get(), destination, body, now); !st) return st;
      if (auto st = Run(db, ins->get(), "insert message"); !st) return st;
      // Checked after the insert, so several messages for one key in one
      // request count together; the whole request rolls back.
      if (auto st = Rebind(db, used->get(), destination); !st) return st;
      if (sqlite3_step(used->get()) != SQLITE_ROW) return LastFail(db, "usage");
      uint64_t count = static_cast<uint64_t>(sqlite3_column_int64(used->get(), 0));
      uint64_t bytes = static_cast<uint64_t>(sqlite3_column_int64(used->get(), 1));
      if ((quota.messages > 0 && count > quota.messages) || (quota.bytes > 0 && bytes > quota.bytes))
        return Fail(ErrorKind::kLimit, "store: quota of the destination exceeded");
    }
    return Labelled("commit", tx.Commit());
  });
}

Result<Claim> Store::ClaimFor(const std::vector<std::string>& keys, size_t maxBytes, int64_t now,
                              const Receipt& receipt) {
  Claim claim;
  if (keys.empty()) return claim;
  return Durably([&]() -> Result<Claim> {
    // Random, so a token cannot be guessed to confirm (delete) someone else's
    // messages, and unique across restarts.
    while (claim.token == 0) claim.token = RandomBelow(uint64_t{1} << 62);
    claim.awaiting = receipt.confirms;
    std::string keysJson = KeysAsJson(keys);
    SqliteTransaction tx(db());
    if (auto st = Labelled("begin", tx.Begin()); !st) return std::unexpected(st.error());
    bool changed = false;
    if (receipt.confirms && receipt.settle) {
      auto st = ConfirmLocked(keysJson, receipt.stored);
      if (!st) return std::unexpected(st.error());
      changed = *st;
    }

    if (auto st = ClaimMessagesLocked(keysJson, maxBytes, claim); !st) return std::unexpected(st.error());
    if (auto st = ClaimAnswerLocked(keysJson, now, claim); !st) return std::unexpected(st.error());
    if (claim.empty() && !changed) return claim;  // the transaction rolls back: nothing changed
    if (auto st = Labelled("commit", tx.Commit()); !st) return std::unexpected(st.error());
    return claim;
  });
}

Status Store::ClaimMessagesLocked(const std::string& keysJson, size_t maxBytes, Claim& claim) {
  sqlite3* db = this->db();
  // Sizes first, in arrival order, so a large backlog is never loaded whole.
  std::vector<int64_t> ids;
  {
    auto sel = Statement(db,
                         "SELECT id, length(body) FROM messages WHERE claim=0 AND destination IN "
                         "(SELECT value FROM json_each(?1)) ORDER BY id",
                         keysJson);
    if (!sel) return std::unexpected(sel.error());
    size_t total = 0;
    int rc;
    while ((rc = sqlite3_step(sel->get())) == SQLITE_ROW) {
      size_t len = static_cast<size_t>(sqlite3_column_int64(sel->get(), 1));
      if (!ids.empty() && total + len > maxBytes) break;
      ids.push_back(sqlite3_column_int64(sel->get(), 0));
      total += len;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return LastFail(db, "select messages");
  }
  if (!ids.empty()) {
    auto get = Statement(db, "UPDATE messages SET claim=?1, awaiting=?3 WHERE id=?2 RETURNING body");
    if (!get) return std::unexpected(get.error());
    for (int64_t id : ids) {
      if (auto st = Rebind(db, get->get(), static_cast<int64_t>(claim.token), id, int64_t{claim.awaiting}); !st)
        return st;
      if (sqlite3_step(get->get()) != SQLITE_ROW) return LastFail(db, "claim message");
      claim.messages.push_back(columnBlob(get->get(), 0));
      while (sqlite3_step(get->get()) == SQLITE_ROW) {
      }
    }
  }
  return {};
}

// The oldest answer not yet handed out whose temporary key is among the keys.
Status Store::ClaimAnswerLocked(const std::string& keysJson, int64_t now, Claim& claim) {
  auto ans = Statement(db(),
                       "UPDATE answers SET claim=?1, awaiting=?4 WHERE uuid=(SELECT uuid FROM answers WHERE handed=0 "
                       "AND claim=0 AND expires>=?2 AND temp_key<>'' AND temp_key IN (SELECT value FROM json_each(?3)) "
                       "ORDER BY posted LIMIT 1) RETURNING uuid, temp_key, from_key, payload, expires",
                       static_cast<int64_t>(claim.token), now, keysJson, int64_t{claim.awaiting});
  if (!ans) return std::unexpected(ans.error());
  int rc = sqlite3_step(ans->get());
  if (rc == SQLITE_ROW) {
    StoredAnswer a;
    a.uuid = columnText(ans->get(), 0);
    a.tempKey = columnText(ans->get(), 1);
    a.from = columnText(ans->get(), 2);
    a.payload = columnBlob(ans->get(), 3);
    a.expires = sqlite3_column_int64(ans->get(), 4);
    claim.answer = std::move(a);
    while (sqlite3_step(ans->get()) == SQLITE_ROW) {
    }
  } else if (rc != SQLITE_DONE) {
    return LastFail(db(), "claim answer");
  }
  return {};
}

Result<bool> Store::ConfirmLocked(const std::string& keysJson, uint64_t stored) {
  // What the client says it stored is done with; whatever else it was sent
  // for these keys never landed and is handed out again.
  constexpr const char* kSql[] = {
      "DELETE FROM messages WHERE claim=?1 AND awaiting=1 AND destination IN (SELECT value FROM json_each(?2))",
      "UPDATE answers SET handed=1, claim=0, awaiting=0 WHERE claim=?1 AND awaiting=1 "
      "AND temp_key IN (SELECT value FROM json_each(?2))",
      "UPDATE messages SET claim=0, awaiting=0 WHERE awaiting=1 AND destination IN (SELECT value FROM json_each(?2))",
      "UPDATE answers SET claim=0, awaiting=0 WHERE awaiting=1 AND temp_key IN (SELECT value FROM json_each(?2))",
  };
  bool changed = false;
  for (const char* sql : kSql) {
    auto s = Statement(db(), sql, static_cast<int64_t>(stored), keysJson);
    if (!s) return std::unexpected(s.error());
    if (auto st = Run(db(), s->get(), "confirm"); !st) return std::unexpected(st.error());
    changed = changed || sqlite3_changes(db()) > 0;
  }
  return changed;
}

Status Store::Finish(const Claim& claim) {
  // A confirming client's claim stays until its receipt.
  if (claim.empty() || claim.awaiting) return {};
  return RunEach({"DELETE FROM messages WHERE claim=?1", "UPDATE answers SET handed=1, claim=0 WHERE claim=?1"},
                 static_cast<int64_t>(claim.token), "finish claim");
}

Status Store::Release(const Claim& claim) {
  if (claim.empty()) return {};
  return RunEach({"UPDATE messages SET claim=0, awaiting=0 WHERE claim=?1",
                  "UPDATE answers SET claim=0, awaiting=0 WHERE claim=?1"},
                 static_cast<int64_t>(claim.token), "release claim");
}

Result<std::string> Store::PutInvitation(size_t codeLen, const std::string& uuid, const std::string& tempKey,
                                         const Bytes& passwordDigest, const Bytes& payload, int64_t expires,
                                         int64_t now) {
  return Durably([&]() -> Result<std::string> {
    sqlite3* db = this->db();
    SqliteTransaction tx(db);
    if (auto st = Labelled("begin", tx.Begin()); !st) return std::unexpected(st.error());
    // An expired invitation must not hold its code against a new one.
    {
      auto purge = Statement(db, "DELETE FROM invitations WHERE expires<?1", now);
      if (!purge) return std::unexpected(purge.error());
      if (auto st = Run(db, purge->get(), "purge invitations"); !st) return std::unexpected(st.error());
    }
    auto ins = Statement(db,
                         "INSERT INTO invitations(shortcode, uuid, temp_key, password_digest, payload, expires) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(shortcode) DO NOTHING");
    if (!ins) return std::unexpected(ins.error());
    constexpr int kAttempts = 32;
    for (int i = 0; i < kAttempts; ++i) {
      std::string code = RandomAlphanumeric(codeLen);
      if (auto st = Rebind(db, ins->get(), code, uuid, tempKey, passwordDigest, payload, expires); !st)
        return std::unexpected(st.error());
      if (auto st = Run(db, ins->get(), "insert invitation"); !st) return std::unexpected(st.error());
      if (sqlite3_changes(db) == 1) {
        if (auto st = Labelled("commit", tx.Commit()); !st) return std::unexpected(st.error());
        return code;
      }
    }
    return Fail(ErrorKind::kLimit, "no free short code");
  });
}

Result<std::optional<StoredInvitation>> Store::FindInvitation(const std::string& shortcode,
                                                              const Bytes& passwordDigest, int64_t now) {
  std::lock_guard lock(mu_);
  sqlite3* db = this->db();
  // An answer to an invitation kept here is kept at least as long as the
  // invitation, so purging answers does not reopen its code.
  auto s = Statement(db,
                     "SELECT uuid, temp_key, password_digest, payload, expires FROM invitations i "
                     "WHERE shortcode=?1 AND expires>=?2 AND NOT EXISTS (SELECT 1 FROM answers a WHERE a.uuid=i.uuid)",
                     shortcode, now);
  if (!s) return std::unexpected(s.error());
  int rc = sqlite3_step(s->get());
  if (rc == SQLITE_DONE) return std::optional<StoredInvitation>();
  if (rc != SQLITE_ROW) return LastFail(db, "select invitation");
  if (!SameDigest(columnBlob(s->get(), 2), passwordDigest)) return std::optional<StoredInvitation>();
  StoredInvitation inv;
  inv.shortcode = shortcode;
  inv.uuid = columnText(s->get(), 0);
  inv.tempKey = columnText(s->get(), 1);
  inv.payload = columnBlob(s->get(), 3);
  inv.expires = sqlite3_column_int64(s->get(), 4);
  return std::optional<StoredInvitation>(std::move(inv));
}

Result<std::optional<StoredInvitation>> Store::InvitationByUuid(const std::string& uuid, int64_t now) {
  std::lock_guard lock(mu_);
  auto s = Statement(db(),
                     "SELECT shortcode, temp_key, expires FROM invitations WHERE uuid=?1 AND expires>=?2 "
                     "ORDER BY expires DESC LIMIT 1",
                     uuid, now);
  if (!s) return std::unexpected(s.error());
  int rc = sqlite3_step(s->get());
  if (rc == SQLITE_DONE) return std::optional<StoredInvitation>();
  if (rc != SQLITE_ROW) return LastFail(db(), "select invitation");
  StoredInvitation inv;
  inv.uuid = uuid;
  inv.shortcode = columnText(s->get(), 0);
  inv.tempKey = columnText(s->get(), 1);
  inv.expires = sqlite3_column_int64(s->get(), 2);
  return std::optional<StoredInvitation>(std::move(inv));
}

Result<Store::AnswerPut> Store::PutAnswer(const StoredAnswer& a) {
  return Durably([&]() -> Result<AnswerPut> {
    sqlite3* db = this->db();
    auto s = Statement(db,
                       "INSERT INTO answers(uuid, temp_key, from_key, payload, expires, handed, claim, posted) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, 0, 0, (SELECT coalesce(max(posted), 0) + 1 FROM answers)) "
                       "ON CONFLICT(uuid) DO NOTHING",
                       a.uuid, a.tempKey, a.from, a.payload, a.expires);
    if (!s) return std::unexpected(s.error());
    if (auto st = Run(db, s->get(), "insert answer"); !st) return std::unexpected(st.error());
    if (sqlite3_changes(db) == 1) return AnswerPut::kStored;
    // The first answer stays; the same answer sent again (a retry) is fine.
    auto old = Statement(db, "SELECT from_key, payload FROM answers WHERE uuid=?1", a.uuid);
    if (!old) return std::unexpected(old.error());
    if (sqlite3_step(old->get()) != SQLITE_ROW) return LastFail(db, "select answer");
    bool same = columnText(old->get(), 0) == a.from && columnBlob(old->get(), 1) == a.payload;
    return same ? AnswerPut::kSame : AnswerPut::kTaken;
  });
}

Result<std::optional<StoredAnswer>> Store::GetAnswer(const std::string& uuid, int64_t now) {
  std::lock_guard lock(mu_);
  auto s = Statement(db(), "SELECT temp_key, from_key, payload, expires FROM answers WHERE uuid=?1 AND expires>=?2",
                     uuid, now);
  if (!s) return std::unexpected(s.error());
  int rc = sqlite3_step(s->get());
  if (rc == SQLITE_DONE) return std::optional<StoredAnswer>();
  if (rc != SQLITE_ROW) return LastFail(db(), "select answer");
  StoredAnswer a;
  a.uuid = uuid;
  a.tempKey = columnText(s->get(), 0);
  a.from = columnText(s->get(), 1);
  a.payload = columnBlob(s->get(), 2);
  a.expires = sqlite3_column_int64(s->get(), 3);
  return std::optional<StoredAnswer>(std::move(a));
}

Status Store::Purge(int64_t now, int64_t bindingsUnusedBefore) {
  if (auto st = RunEach({"DELETE FROM invitations WHERE expires<?1", "DELETE FROM answers WHERE expires<?1 AND claim=0",
                         "DELETE FROM seen_requests WHERE expires<?1"},
                        now, "purge");
      !st)
    return st;
  return Durably([&]() -> Status {
    auto s = Statement(db(), "DELETE FROM bound_keys WHERE used<?1", bindingsUnusedBefore);
    if (!s) return std::unexpected(s.error());
    if (auto st = Run(db(), s->get(), "purge bindings"); !st) return st;
    boundKeys_ -= std::min<uint64_t>(boundKeys_, static_cast<uint64_t>(sqlite3_changes(db())));
    return {};
  });
}

bool Store::UseMarkDue(int64_t used, int64_t now) { return used < now - kBindingTouchSeconds; }

Result<std::map<std::string, int64_t>> Store::BoundAmong(const std::vector<std::string>& fingerprints) {
  std::map<std::string, int64_t> bound;
  if (fingerprints.empty()) return bound;
  std::lock_guard lock(mu_);
  auto s = Statement(db(),
                     "SELECT fingerprint, used FROM bound_keys WHERE fingerprint IN (SELECT value FROM json_each(?1))",
                     KeysAsJson(fingerprints));
  if (!s) return std::unexpected(s.error());
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW)
    bound.emplace(columnText(s->get(), 0), sqlite3_column_int64(s->get(), 1));
  if (rc != SQLITE_DONE) return LastFail(db(), "select bound keys");
  return bound;
}

Result<Store::BindVerdict> Store::Bind(const std::vector<std::string>& fingerprints, const std::string& address,
                                       int64_t now, const BindLimits& limits) {
  if (fingerprints.empty()) return BindVerdict::kBound;
  return Durably([&]() -> Result<BindVerdict> {
    sqlite3* db = this->db();
    const std::string json = KeysAsJson(fingerprints);
    SqliteTransaction tx(db);
    if (auto st = Labelled("begin", tx.Begin()); !st) return std::unexpected(st.error());
    auto fresh = Statement(db,
                           "SELECT count(DISTINCT value) FROM json_each(?1) "
                           "WHERE NOT EXISTS (SELECT 1 FROM bound_keys WHERE fingerprint=value)",
                           json);
    if (!fresh) return std::unexpected(fresh.error());
    if (sqlite3_step(fresh->get()) != SQLITE_ROW) return LastFail(db, "count new bindings");
    const uint64_t added = static_cast<uint64_t>(sqlite3_column_int64(fresh->get(), 0));
    if (added > 0) {
      if (limits.total > 0 && boundKeys_ + added > limits.total) return BindVerdict::kFull;
      if (limits.perAddress > 0) {
        auto mine = Statement(db, "SELECT count(*) FROM bound_keys WHERE address=?1", address);
        if (!mine) return std::unexpected(mine.error());
        if (sqlite3_step(mine->get()) != SQLITE_ROW) return LastFail(db, "count bindings of address");
        if (static_cast<uint64_t>(sqlite3_column_int64(mine->get(), 0)) + added > limits.perAddress)
          return BindVerdict::kAddressFull;
      }
      auto ins = Statement(db,
                           "INSERT INTO bound_keys(fingerprint, address, since, used) "
                           "SELECT DISTINCT value, ?2, ?3, ?3 FROM json_each(?1) WHERE true "
                           "ON CONFLICT(fingerprint) DO NOTHING",
                           json, address, now);
      if (!ins) return std::unexpected(ins.error());
      if (auto st = Run(db, ins->get(), "bind keys"); !st) return std::unexpected(st.error());
    }
    auto touch = Statement(db,
                           "UPDATE bound_keys SET used=?2 WHERE fingerprint IN (SELECT value FROM json_each(?1)) "
                           "AND used<?3",
                           json, now, now - kBindingTouchSeconds);
    if (!touch) return std::unexpected(touch.error());
    if (auto st = Run(db, touch->get(), "mark bindings used"); !st) return std::unexpected(st.error());
    if (auto st = Labelled("commit", tx.Commit()); !st) return std::unexpected(st.error());
    boundKeys_ += added;
    return BindVerdict::kBound;
  });
}

Status Store::RememberRequest(const Bytes& digest, int64_t expires) {
  std::lock_guard lock(mu_);
  const int64_t before = sqlite3_total_changes64(db());
  auto s = Statement(db(),
                     "INSERT INTO seen_requests(digest, expires) VALUES(?1, ?2) "
                     "ON CONFLICT(digest) DO UPDATE SET expires=max(expires, excluded.expires)",
                     digest, expires);
  if (!s) return std::unexpected(s.error());
  if (auto st = Run(db(), s->get(), "remember request"); !st) return st;
  if (sqlite3_total_changes64(db()) != before) ++written_;
  return {};
}

Status Store::ForgetRequest(const Bytes& digest) {
  std::lock_guard lock(mu_);
  auto s = Statement(db(), "DELETE FROM seen_requests WHERE digest=?1", digest);
  if (!s) return std::unexpected(s.error());
  if (auto st = Run(db(), s->get(), "forget request"); !st) return st;
  ++written_;
  return {};
}

Result<std::vector<std::pair<Bytes, int64_t>>> Store::RememberedRequests(int64_t now) {
  std::lock_guard lock(mu_);
  auto s = Statement(db(), "SELECT digest, expires FROM seen_requests WHERE expires>=?1", now);
  if (!s) return std::unexpected(s.error());
  std::vector<std::pair<Bytes, int64_t>> out;
  int rc;
  while ((rc = sqlite3_step(s->get())) == SQLITE_ROW)
    out.emplace_back(columnBlob(s->get(), 0), sqlite3_column_int64(s->get(), 1));
  if (rc != SQLITE_DONE) return LastFail(db(), "select remembered requests");
  return out;
}

Status Store::Flush() { return AwaitDurable(written_.load()); }

Result<Store::Usage> Store::UsageOf(const std::string& destination) {
  std::lock_guard lock(mu_);
  auto s = Statement(db(), "SELECT count, bytes FROM usage WHERE destination=?1", destination);
  if (!s) return std::unexpected(s.error());
  int rc = sqlite3_step(s->get());
  if (rc == SQLITE_DONE) return Usage{};
  if (rc != SQLITE_ROW) return LastFail(db(), "usage");
  return Usage{static_cast<uint64_t>(sqlite3_column_int64(s->get(), 0)),
               static_cast<uint64_t>(sqlite3_column_int64(s->get(), 1))};
}

Result<int64_t> Store::CountMessages() {
  std::lock_guard lock(mu_);
  auto s = Statement(db(), "SELECT count(*) FROM messages");
  if (!s) return std::unexpected(s.error());
  if (sqlite3_step(s->get()) != SQLITE_ROW) return LastFail(db(), "count");
  return sqlite3_column_int64(s->get(), 0);
}

}  // namespace vesk::server
