#include "lib/client/messagestorage.h"

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

#include "lib/client/messageindex.h"
#include "lib/client/peerstorage.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"

namespace vesk::client {

const char* const kCreateMessageTable =
    "CREATE TABLE message (\n"
    "\t\t\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\t\"m\" BLOB)";
const char* const kInsertMessage = "INSERT INTO message(m) VALUES (?) RETURNING ID";
const char* const kSelectNewerMessages = "SELECT id, m FROM message WHERE id > ? ORDER BY id DESC";
const char* const kSelectOlderMessages = "SELECT id, m FROM message WHERE id < ? ORDER BY id DESC LIMIT ?";
const char* const kSelectAllMessages = "SELECT id, m FROM message ORDER BY id DESC";
const char* const kCountMessages = "SELECT COUNT(*) FROM message";
const char* const kUpdateMessage = "UPDATE message SET m=? WHERE id=?";

namespace {

Status ensureSecureFilesFolder(const Folders& folders) {
  const std::string& folder = folders.securefiles;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return {};
  // Only "securefiles" itself is 0755; a missing identity folder stays private.
  if (auto made = MkdirAll(folders.root, 0700); !made) return made;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", folder, errno));
  return {};
}

Result<Bytes> sealDbMessage(const vesklib::DbMessage& dbm, std::string_view password) {
  auto encoded = Encode(dbm);
  if (!encoded) return Fail(encoded.error());
  return SymEncrypt(password, *encoded);
}

Result<int64_t> insertSealedRow(sqlite3* db, const Bytes& sealed) {
  auto stmt = prepareStatement(db, kInsertMessage);
  if (!stmt && stmt.error().is(ErrorKind::kNotFound)) {
    // The table is created only together with a new database id; if that
    // creation failed, the database would refuse every later message.
    if (auto made = createMessageTable(db); !made) return Fail(made.error());
    stmt = prepareStatement(db, kInsertMessage);
  }
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindBlob(db, stmt->get(), 1, sealed); !b) return Fail(b.error());
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return Fail(sqliteError(db));
  int64_t id = sqlite3_column_int64(stmt->get(), 0);
  // The row is committed only once the statement has run to its end.
  if (auto done = execStatement(db, stmt->get()); !done) return Fail(done.error());
  return id;
}

// Opens a row's m with the password and decodes it.
Status openRow(const Bytes& sealed, std::string_view password, vesklib::DbMessage& dbm) {
  auto plain = SymDecrypt(password, sealed);
  if (!plain) return Fail(plain.error());
  return Decode(*plain, dbm);
}

// Reads one (id, m) row.
Status readRow(sqlite3_stmt* stmt, std::string_view password, int64_t& id, vesklib::DbMessage& dbm) {
  id = sqlite3_column_int64(stmt, 0);
  return openRow(columnBlob(stmt, 1), password, dbm);
}

// Appends the view of every row the statement yields; the first row that
// fails ends the walk with its error.
Status collectViews(sqlite3* db, sqlite3_stmt* stmt, const std::string& dbId, std::string_view password,
                    std::vector<InternalUserMessage>& out) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqliteError(db));
    int64_t id = 0;
    vesklib::DbMessage dbm;
    if (auto st = readRow(stmt, password, id, dbm); !st) return st;
    out.push_back(DbMessageToInternalUserMessage(id, dbId, dbm));
  }
}

}  // namespace

std::shared_mutex& getDbFileMutex(const std::string& path) {
  static std::mutex mapMu;
  // Never destroyed: a thread may still hold one of the locks while the process exits.
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>>();
  std::lock_guard guard(mapMu);
  auto& slot = (*locks)[path];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

Status withDbWrite(const std::string& path, const DbAction& action) {
  std::unique_lock lock(getDbFileMutex(path));
  auto db = openSqlite(path);
  if (!db) return Fail(db.error());
  return action(db->get());
}

Status withDbRead(const std::string& path, const DbAction& action) {
  std::shared_lock lock(getDbFileMutex(path));
  auto db = openSqlite(path);
  if (!db) return Fail(db.error());
  return action(db->get());
}

Status createMessageTable(sqlite3* db) {
  auto stmt = prepareStatement(db, kCreateMessageTable);
  if (!stmt) return Fail(stmt.error());
  (void)execStatement(db, stmt->get());
  return {};
}

Status storeMessage(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& usermessage,
                    const std::vector<std::string>& /*filenames*/, std::string_view password) {
  Identity* me = &ctx.me;
  bool newDatabase = false;
  if (peer->DbIds.empty()) {
    peer->DbIds = {NewUuid()};
    (void)me->Peers.StorePeer(peer);
    (void)me->CreateFolder();
    newDatabase = true;
  }
  const std::string dbId = peer->DbIds.back();

  auto sealed = sealMessage(ctx, *peer, usermessage, password);
  if (!sealed) return Fail(sealed.error());
  const vesklib::DbMessage& dbm = sealed->record;

  int64_t rowId = 0;
  auto stored = withDbWrite(ctx.DbPath(dbId), [&](sqlite3* db) -> Status {
    if (newDatabase) {
      if (auto made = createMessageTable(db); !made) return made;
    }
    auto id = insertSealedRow(db, sealed->row);
    if (!id) return Fail(id.error());
    rowId = *id;
    // Stored all the same if indexing fails: a lookup that misses the row indexes it.
    (void)indexInsertedRows(db, password, {{rowId, dbm.status().uuid()}}, rowId == 1);
    return {};
  });
  if (!stored) return stored;

  peer->LastMessage = DbMessageToInternalUserMessage(rowId, dbId, dbm);
  (void)me->Peers.StorePeer(peer);
  return {};
}

Result<SealedMessage> sealMessage(const Context& ctx, const Peer& peer, const vesklib::UserMessage& usermessage,
                                  std::string_view password, const std::vector<std::string>& copyNames,
                                  const std::vector<std::string>& keptCopies) {
  std::vector<std::string> copies;
  if (usermessage.files_size() > 0) {
    if (auto made = ensureSecureFilesFolder(ctx.folders); !made) return Fail(made.error());
    for (const auto& file : usermessage.files()) {
      const size_t i = copies.size();
      std::string path = ctx.folders.SecureFile(i < copyNames.size() ? copyNames[i] : NewUuid());
      auto sealed = SymEncrypt(password, ToBytes(file.data()));
      if (!sealed) return Fail(sealed.error());
      // A row naming a copy that was never written would lose the file silently.
      if (auto written = WriteFileAtomic(path, *sealed, 0600); !written) return Fail(written.error());
      copies.push_back(std::move(path));
    }
  }

  copies.insert(copies.end(), keptCopies.begin(), keptCopies.end());
  bool outbound = usermessage.from() != peer.ContactPublicKey;
  SealedMessage out;
  out.record = UserMessageToDbMessage(outbound, usermessage, copies);
  auto sealed = sealDbMessage(out.record, password);
  if (!sealed) return Fail(sealed.error());
  out.row = std::move(*sealed);
  return out;
}

Result<std::vector<int64_t>> insertSealedRows(const Context& ctx, const std::string& dbId, const std::vector<Bytes>& rows, int64_t after,
                                              const RowIndex* index) {
  const std::string path = ctx.DbPath(dbId);
  std::vector<int64_t> ids;
  auto st = withDbWrite(path, [&](sqlite3* db) -> Status {
    // IMMEDIATE: the write lock is taken now, so no other writer slips in
    // between the look for rows already stored and the inserts.
    SqliteTransaction tx(db);
    if (auto begun = tx.Begin(); !begun) return begun;
    auto work = [&]() -> Status {
      std::map<Bytes, int64_t> stored;
      if (auto sel = prepareStatement(db, "SELECT id, m FROM message WHERE id > ?")) {
        if (auto b = bindInt64(db, sel->get(), 1, after); !b) return b;
        int rc;
        while ((rc = sqlite3_step(sel->get())) == SQLITE_ROW)
          stored.emplace(columnBlob(sel->get(), 1), sqlite3_column_int64(sel->get(), 0));
        if (rc != SQLITE_DONE) return Fail(sqliteError(db));
      } else if (!sel.error().is(ErrorKind::kNotFound)) {
        return Fail(sel.error());
      }
      std::vector<std::pair<int64_t, std::string>> inserted;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (auto it = stored.find(rows[i]); it != stored.end()) {
          ids.push_back(it->second);
          continue;
        }
        auto id = insertSealedRow(db, rows[i]);
        if (!id) return Fail(id.error());
        ids.push_back(*id);
        if (index && i < index->uuids.size()) inserted.emplace_back(*id, index->uuids[i]);
      }
      // AUTOINCREMENT never hands out an id twice: row 1 is the table's first.
      if (index && !inserted.empty())
        (void)indexInsertedRows(db, index->password, inserted, inserted.front().first == 1);
      return {};
    };
    if (auto done = work(); !done) return done;
    return tx.Commit();
  });
  if (!st) return Fail(st.error());
  return ids;
}

void prepareIndexKey(const Context& ctx, const std::string& dbId, std::string_view password) {
  const std::string path = ctx.DbPath(dbId);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // not made yet: its first row makes the key
  (void)withDbRead(path, [&](sqlite3* db) -> Status {
    auto key = openIndexKey(db, password);
    if (!key) return Fail(key.error());
    return {};
  });
}

Result<int64_t> lastRowId(const Context& ctx, const std::string& dbId) {
  const std::string path = ctx.DbPath(dbId);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return int64_t{0};  // not made yet: reading would create it
  int64_t last = 0;
  auto read = withDbRead(path, [&](sqlite3* db) -> Status {
    auto stmt = prepareStatement(db, "SELECT COALESCE(MAX(id), 0) FROM message");
    if (!stmt) {
      if (stmt.error().is(ErrorKind::kNotFound)) return {};
      return Fail(stmt.error());
    }
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return Fail(sqliteError(db));
    last = sqlite3_column_int64(stmt->get(), 0);
    return {};
  });
  if (!read) return Fail(read.error());
  return last;
}

Status loadNewMessages(const Context& ctx, const Peer& peer, int64_t lastDbId, std::string_view password,
                       std::vector<InternalUserMessage>& out) {
  if (peer.DbIds.empty()) return {};
  const std::string& dbId = peer.DbIds.back();
  const std::string path = ctx.DbPath(dbId);
  // A bound of 0 means nothing has been loaded yet: every row is new.
  return withDbRead(path, [&](sqlite3* db) -> Status {
    auto stmt = prepareStatement(db, kSelectNewerMessages);
    if (!stmt) return Fail(stmt.error());
    if (auto b = bindInt64(db, stmt->get(), 1, lastDbId); !b) return b;
    return collectViews(db, stmt->get(), dbId, password, out);
  });
}

Status loadMessagesHistory(const Context& ctx, const Peer& peer, int64_t inAppMsgCount, int64_t lastDbId, int64_t wantMore,
                           std::string_view password, std::vector<InternalUserMessage>& out) {
  if (peer.DbIds.empty()) return {};
  size_t index = peer.DbIds.size() - 1;
  auto count = getMessageCount(ctx, peer.DbIds[index]);
  if (!count) return Fail(count.error());
  int64_t countStack = *count;
  while (countStack < inAppMsgCount) {
    if (index == 0) return {};
    --index;
    count = getMessageCount(ctx, peer.DbIds[index]);
    if (!count) return Fail(count.error());
    countStack += *count;
  }

  int64_t bound = lastDbId == 0 ? std::numeric_limits<int64_t>::max() : lastDbId;
  const std::string& dbId = peer.DbIds[index];
  const std::string path = ctx.DbPath(dbId);
  return withDbRead(path, [&](sqlite3* db) -> Status {
    auto stmt = prepareStatement(db, kSelectOlderMessages);
    if (!stmt) return Fail(stmt.error());
    if (auto b = bindInt64(db, stmt->get(), 1, bound); !b) return b;
    if (auto b = bindInt64(db, stmt->get(), 2, wantMore); !b) return b;
    return collectViews(db, stmt->get(), dbId, password, out);
  });
}

Result<int64_t> getMessageCount(const Context& ctx, const std::string& dbid) {
  const std::string path = ctx.DbPath(dbid);
  int64_t count = 0;
  auto st = withDbRead(path, [&](sqlite3* db) -> Status {
    auto stmt = prepareStatement(db, kCountMessages);
    if (!stmt) return Fail(stmt.error());
    if (sqlite3_step(stmt->get()) != SQLITE_ROW) return Fail(sqliteError(db));
    count = sqlite3_column_int64(stmt->get(), 0);
    return {};
  });
  if (!st) return Fail(st.error());
  return count;
}

Status UpdateDbMessage(const Context& ctx, const vesklib::DbMessage& dbm, const std::string& dbFile, int64_t dbId,
                       std::string_view password) {
  auto sealed = sealDbMessage(dbm, password);
  if (!sealed) return Fail(sealed.error());
  const std::string path = ctx.DbPath(dbFile);
  return withDbWrite(path, [&](sqlite3* db) -> Status {
    auto stmt = prepareStatement(db, kUpdateMessage);
    if (!stmt) return Fail(stmt.error());
    if (auto b = bindBlob(db, stmt->get(), 1, *sealed); !b) return b;
    if (auto b = bindInt64(db, stmt->get(), 2, dbId); !b) return b;
    return execStatement(db, stmt->get());
  });
}

namespace {

// What one pass over rows not indexed yet found.
struct Fill {
  std::optional<FoundMessage> match;
  // Every row it was let open was opened and indexed, and more may wait.
  bool full = false;
};

// Opens up to `budget` rows not indexed yet, newest first, indexes each as it
// opens, and stops at the one whose status uuid is *wanted. Index writes are
// best effort: a row opened is found even when the index cannot be written
// (a full disk, a lock held past the timeout): what a lookup reads never
// depends on what it could write.
Result<Fill> fillIndex(sqlite3* db, const std::string& dbId, const std::string* wanted, std::string_view password, IndexKey& key,
                       int& budget, LookupCost& cost) {
  const int asked = budget;
  auto rows = unindexedRows(db, budget);
  if (!rows) return Fail(rows.error());
  Fill out;
  if (rows->empty()) return out;
  std::optional<SqliteTransaction> tx(std::in_place, db);
  if (!tx->Begin()) tx.reset();
  auto written = [&](const Status& st) {
    if (!st) tx.reset();  // rolled back: nothing of this pass is kept
  };
  bool stopped = false;
  for (auto& [id, sealed] : *rows) {
    --budget;
    vesklib::DbMessage dbm;
    ++cost.rowsOpened;
    if (!openRow(sealed, password, dbm)) {
      // Without a key, a row that does not open may mean the password is
      // not the database's: leave the rest for one that opens them.
      if (key.state != IndexKey::State::kOpened) {
        stopped = true;
        break;
      }
      if (tx) written(indexRow(db, id, nullptr));
      continue;
    }
    if (tx && key.state == IndexKey::State::kNone) {
      if (auto made = createIndexKey(db, password))
        key = std::move(*made);
      else
        tx.reset();
      if (key.state == IndexKey::State::kForeign) {  // another process keyed it meanwhile, for another password
        stopped = true;
        break;
      }
    }
    if (tx && key.state == IndexKey::State::kOpened) {
      const Bytes digest = uuidDigest(key, dbm.status().uuid());
      written(indexRow(db, id, &digest));
    }
    if (wanted && dbm.status().uuid() == *wanted) {
      out.match = FoundMessage{dbId, id, std::move(dbm)};
      break;
    }
  }
  const bool kept = tx && tx->Commit().has_value();
  out.full = kept && !stopped && !out.match && static_cast<int>(rows->size()) == asked;
  return out;
}

// Looks messageUuid up in one open database: through its index, then among
// the rows not indexed yet (at most `budget` of them, newest first), which
// are indexed as they are opened.
Result<std::optional<FoundMessage>> findInDatabase(sqlite3* db, const std::string& dbId, const std::string& messageUuid,
                                                   std::string_view password, int& budget, LookupCost& cost) {
  auto key = openIndexKey(db, password);
  if (!key) return Fail(key.error());
  if (key->state == IndexKey::State::kForeign) return std::nullopt;
  // An absent status reads as an empty one, as everywhere in the records.
  if (key->state == IndexKey::State::kOpened) {
    auto ids = indexedRows(db, uuidDigest(*key, messageUuid));
    if (!ids) return Fail(ids.error());
    for (int64_t id : *ids) {
      auto stmt = prepareStatement(db, "SELECT m FROM message WHERE id = ?");
      if (!stmt) return Fail(stmt.error());
      if (auto b = bindInt64(db, stmt->get(), 1, id); !b) return Fail(b.error());
      if (sqlite3_step(stmt->get()) != SQLITE_ROW) continue;
      vesklib::DbMessage dbm;
      ++cost.rowsOpened;
      if (openRow(columnBlob(stmt->get(), 0), password, dbm) && dbm.status().uuid() == messageUuid)
        return FoundMessage{dbId, id, std::move(dbm)};
    }
  }
  auto filled = fillIndex(db, dbId, &messageUuid, password, *key, budget, cost);
  if (!filled) return Fail(filled.error());
  return std::move(filled->match);
}

// Indexes every row of the contact's databases that has no entry yet, in
// steps of a transaction each. Each row is opened once for it, ever, so
// this is the user's own work on their own history, whatever a peer sends.
// Best effort: a database that cannot be indexed now is left for later.
void indexWhole(const Context& ctx, const Peer& peer, std::string_view password) {
  for (const std::string& dbId : peer.DbIds) {
    bool more = true;
    while (more) {
      more = false;
      (void)withDbWrite(ctx.DbPath(dbId), [&](sqlite3* db) -> Status {
        auto key = openIndexKey(db, password);
        if (!key) return Fail(key.error());
        if (key->state == IndexKey::State::kForeign) return {};
        int budget = kIndexFillPerLookup;
        LookupCost spent;
        auto filled = fillIndex(db, dbId, nullptr, password, *key, budget, spent);
        if (!filled) return Fail(filled.error());
        more = filled->full;
        return {};
      });
    }
  }
}

}  // namespace

Result<FoundMessage> FindMessageByUuid(const Context& ctx, const Peer& peer, const std::string& messageUuid, std::string_view password,
                                       LookupCost* cost) {
  LookupCost spent;
  int budget = kIndexFillPerLookup;
  for (auto it = peer.DbIds.rbegin(); it != peer.DbIds.rend(); ++it) {
    std::optional<FoundMessage> match;
    // A database that cannot be opened or queried is passed over.
    (void)withDbWrite(ctx.DbPath(*it), [&](sqlite3* db) -> Status {
      auto found = findInDatabase(db, *it, messageUuid, password, budget, spent);
      if (!found) return Fail(found.error());
      match = std::move(*found);
      return {};
    });
    if (match) {
      if (cost) *cost = spent;
      return std::move(*match);
    }
  }
  if (cost) *cost = spent;
  if (budget <= 0) return Fail(ErrorKind::kLimit, "message with UUID " + messageUuid + " not found among the rows indexed yet");
  return Fail(ErrorKind::kNotFound, "message with UUID " + messageUuid + " not found");
}

Status UpdateMessageAck(const Context& ctx, const Peer& peer, const std::string& messageUuid, uint64_t receivedAt, uint64_t processedAt,
                        std::string_view password) {
  auto found = FindMessageByUuid(ctx, peer, messageUuid, password);
  if (!found && found.error().is(ErrorKind::kLimit)) {
    // A history written before the index: an answer may acknowledge more
    // of its messages than one lookup reaches, oldest first, and none may be
    // lost. Indexed whole once, it then costs one row opened per lookup.
    indexWhole(ctx, peer, password);
    found = FindMessageByUuid(ctx, peer, messageUuid, password);
  }
  if (!found) return Fail(found.error());
  vesklib::ConversationStatus* status = found->Message.mutable_status();  // made empty when absent
  if (receivedAt != 0) status->set_received(receivedAt);
  if (processedAt != 0) status->set_processed(processedAt);
  return UpdateDbMessage(ctx, found->Message, found->DbFile, found->DbId, password);
}

Result<Bytes> FilePreview(const std::string& filename, std::string_view password) {
  auto sealed = ReadFile(filename);
  if (!sealed) return Fail(sealed.error());
  return SymDecrypt(password, *sealed);
}

Status PeerStoreMessage(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& usermessage,
                        const std::vector<std::string>& filenames) {
  auto password = peer->GetDbPassword();
  if (!password) return Fail(password.error());
  auto st = storeMessage(ctx, peer, usermessage, filenames, *password);
  Wipe(*password);
  return st;
}

Result<Bytes> PeerGetFilePreview(const Peer& peer, const std::string& filename) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto octets = FilePreview(filename, *password);
  Wipe(*password);
  return octets;
}

Status PeerLoadMessagesHistory(const Context& ctx, const Peer& peer, int64_t alreadyLoadedCount, int64_t oldestMessageId, int64_t qty,
                               std::vector<InternalUserMessage>& out) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto st = loadMessagesHistory(ctx, peer, alreadyLoadedCount, oldestMessageId, qty, *password, out);
  Wipe(*password);
  return st;
}

Status PeerLoadNewMessages(const Context& ctx, const Peer& peer, int64_t lastMessageId, std::vector<InternalUserMessage>& out) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto st = loadNewMessages(ctx, peer, lastMessageId, *password, out);
  Wipe(*password);
  return st;
}

}  // namespace vesk::client
