/*
 * Maps a keyed digest of a message's status uuid to its row id in a side table, so a lookup can go
 * straight to its row. Work starts at the key: openIndexKey reads the sealed key row and passes it
 * to a process-wide cache, and the state it returns decides what may follow. Only an opened key
 * gives usable digests, which indexRow writes and indexedRows looks up. The tables must exist
 * before indexRow runs, while unindexedRows copes without them. Opening the database and any
 * transaction are left to the caller.
 */
#include "lib/client/messageindex.h"

#include <map>
#include <mutex>
#include <optional>

#include <openssl/hmac.h>

#include "lib/symcrypt.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"

namespace vesk::client {

// The CHECK allows a single key row, which is what makes the INSERT OR IGNORE in createIndexKey
// keep the first key. The digest may be NULL, and its index is not unique, so rows sharing a uuid
// can all be entered.
const char* const kCreateIndexTables =
    "CREATE TABLE IF NOT EXISTS message_index_key (\n"
    "\t\t\"id\" integer NOT NULL PRIMARY KEY CHECK (id = 1),\n"
    "\t\t\"k\" BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS message_index (\n"
    "\t\t\"id\" integer NOT NULL PRIMARY KEY,\n"
    "\t\t\"digest\" BLOB);\n"
    "CREATE INDEX IF NOT EXISTS message_index_by_digest ON message_index (digest)";

namespace {

constexpr size_t kKeySize = 32;

// Opened keys by sealed key and password, so that a run derives each once.
// A password that does not open the key is kept too (no key): an
// acknowledgement from a contact whose rows another password seals would
// otherwise cost a derivation each.
class KeyCache {
 public:
  static KeyCache& Get() {
    static auto* cache = new KeyCache();  // never destroyed: used until exit
    return *cache;
  }

  Result<IndexKey> Open(const Bytes& sealed, std::string_view password) {
    const Bytes name = Name(sealed, password);
    std::optional<pgp::SecretBytes> key;
    // A hit may still leave key empty: that is a remembered failure, reported as kForeign below
    // without another derivation.
    if (!Find(name, key)) {
      // Derived outside the lock: other databases' keys open meanwhile.
      if (auto plain = SymDecrypt(password, sealed)) {
        if (plain->size() == kKeySize) key.emplace(plain->begin(), plain->end());
        Wipe(plain->data(), plain->size());
      }
      std::lock_guard guard(mu_);
      // Two threads that both missed derive the same result, so the later one overwriting the
      // entry changes nothing.
      keys_.insert_or_assign(name, key);
    }
    IndexKey out;
    out.state = key ? IndexKey::State::kOpened : IndexKey::State::kForeign;
    if (key) out.key = std::move(*key);
    return out;
  }

  // A key just made and sealed: opening it again would cost a derivation.
  void Put(const Bytes& sealed, std::string_view password, const pgp::SecretBytes& key) {
    const Bytes name = Name(sealed, password);
    std::lock_guard guard(mu_);
    keys_.insert_or_assign(name, key);
  }

 private:
  bool Find(const Bytes& name, std::optional<pgp::SecretBytes>& key) {
    std::lock_guard guard(mu_);
    auto it = keys_.find(name);
    if (it == keys_.end()) return false;
    key = it->second;
    return true;
  }

  static Bytes Name(const Bytes& sealed, std::string_view password) {
    pgp::SecretBytes id(sealed.begin(), sealed.end());
    // Without this separator, sealed "ab" with password "c" would hash the same octets as "a" with
    // "bc".
    id.push_back(0);
    pgp::Append(id, reinterpret_cast<const uint8_t*>(password.data()), password.size());
    return Sha256(id.data(), id.size());
  }


  std::mutex mu_;
  std::map<Bytes, std::optional<pgp::SecretBytes>> keys_;
};

}  // namespace

Result<IndexKey> openIndexKey(sqlite3* db, std::string_view password) {
  auto stmt = prepareStatement(db, "SELECT k FROM message_index_key WHERE id = 1");
  if (!stmt) {
    // A missing table and, below, a table without a key row both come back as kNone, not as an
    // error.
    if (stmt.error().is(ErrorKind::kNotFound)) return IndexKey{};
    return Fail(stmt.error());
  }
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return IndexKey{};
  if (rc != SQLITE_ROW) return Fail(sqliteError(db));
  return KeyCache::Get().Open(columnBlob(stmt->get(), 0), password);
}

Result<IndexKey> createIndexKey(sqlite3* db, std::string_view password) {
  if (auto made = execScript(db, kCreateIndexTables); !made) return Fail(made.error());
  Bytes drawn = RandomBytes(kKeySize);
  // Copied before drawn is wiped, because the cache needs the plain key once the insert has gone
  // through.
  const pgp::SecretBytes fresh(drawn.begin(), drawn.end());
  auto sealed = SymEncrypt(password, drawn);
  Wipe(drawn.data(), drawn.size());
  if (!sealed) return Fail(sealed.error());
  // Another process may have stored one first: its key is the one to use.
  auto stmt = prepareStatement(db, "INSERT OR IGNORE INTO message_index_key (id, k) VALUES (1, ?)");
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindBlob(db, stmt->get(), 1, *sealed); !b) return Fail(b.error());
  if (auto done = execStatement(db, stmt->get()); !done) return Fail(done.error());
  // The count is 0 when the insert was ignored; fresh is then dropped, and the stored key opened
  // below may turn out kForeign.
  if (sqlite3_changes(db) == 1) KeyCache::Get().Put(*sealed, password, fresh);
  return openIndexKey(db, password);
}

// The key must be in state kOpened: in the other states its octets are empty and the digest would
// match no proper entry.
Bytes uuidDigest(const IndexKey& key, std::string_view uuid) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.key.data(), static_cast<int>(key.key.size()), reinterpret_cast<const uint8_t*>(uuid.data()),
       uuid.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// A null digest is stored as SQL NULL, which no "digest = ?" matches, yet the entry still keeps
// the row out of unindexedRows.
Status indexRow(sqlite3* db, int64_t id, const Bytes* digest) {
  auto stmt = prepareStatement(db, "INSERT OR REPLACE INTO message_index (id, digest) VALUES (?, ?)");
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindInt64(db, stmt->get(), 1, id); !b) return b;
  if (auto b = digest ? bindBlob(db, stmt->get(), 2, *digest) : bindNull(db, stmt->get(), 2); !b) return b;
  return execStatement(db, stmt->get());
}

Status indexInsertedRows(sqlite3* db, std::string_view password, const std::vector<std::pair<int64_t, std::string>>& rows,
                         bool tableWasEmpty) {
  if (rows.empty()) return {};
  auto key = openIndexKey(db, password);
  if (!key) return Fail(key.error());
  // A table with rows and no key yet was written before the index: which
  // password its rows are under is learnt by the lookup that opens one.
  if (key->state == IndexKey::State::kNone && tableWasEmpty) key = createIndexKey(db, password);
  if (!key) return Fail(key.error());
  // Leaving the rows without entries counts as success, since unindexedRows will still return
  // them.
  if (key->state != IndexKey::State::kOpened) return {};
  for (const auto& [id, uuid] : rows) {
    const Bytes digest = uuidDigest(*key, uuid);
    if (auto st = indexRow(db, id, &digest); !st) return st;
  }
  return {};
}

Result<std::vector<int64_t>> indexedRows(sqlite3* db, const Bytes& digest) {
  auto stmt = prepareStatement(db, "SELECT id FROM message_index WHERE digest = ? ORDER BY id DESC");
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindBlob(db, stmt->get(), 1, digest); !b) return Fail(b.error());
  std::vector<int64_t> ids;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt->get(), 0));
  // The loop ends on an error as well as at the end; without this check a partial list would pass
  // for a complete one.
  if (rc != SQLITE_DONE) return Fail(sqliteError(db));
  return ids;
}

Result<std::vector<std::pair<int64_t, Bytes>>> unindexedRows(sqlite3* db, int limit) {
  std::vector<std::pair<int64_t, Bytes>> rows;
  // SQLite reads a negative LIMIT as no limit, so a spent budget must stop here.
  if (limit <= 0) return rows;
  // Before the index tables exist no row has an entry.
  auto exists = prepareStatement(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_index'");
  if (!exists) return Fail(exists.error());
  const bool haveIndex = sqlite3_step(exists->get()) == SQLITE_ROW;
  // The join tests for an entry, not for a digest: with messages 1, 2 and 3, a digest for 3 and a
  // NULL for 2, only row 1 is returned.
  auto stmt = prepareStatement(db, haveIndex ? "SELECT m.id, m.m FROM message AS m LEFT JOIN message_index AS i ON i.id = m.id "
                                               "WHERE i.id IS NULL ORDER BY m.id DESC LIMIT ?"
                                             : "SELECT id, m FROM message ORDER BY id DESC LIMIT ?");
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindInt64(db, stmt->get(), 1, limit); !b) return Fail(b.error());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW)
    rows.emplace_back(sqlite3_column_int64(stmt->get(), 0), columnBlob(stmt->get(), 1));
  if (rc != SQLITE_DONE) return Fail(sqliteError(db));
  return rows;
}

}  // namespace vesk::client
