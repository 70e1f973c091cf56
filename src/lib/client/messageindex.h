// The index of a message database: for each row, a keyed digest of its
// status uuid (HMAC-SHA256), so that a row is found by uuid without opening
// every row (each opening costs a key derivation). The digest key is 32
// random octets kept in the database, sealed with the database password as
// a row is, so no uuid is stored in the clear. The two tables sit beside
// "message" and change nothing in it: a database made before them reads as
// before, and its rows are indexed when a lookup needs them. The layout is in
// docs/message-index.md.
//
// Thread-safety: the functions work on a handle the caller holds under the
// database path's lock (messagestorage.h). The process-wide cache of opened
// keys has a lock of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/pgp/secret.h"
#include "lib/sqlitedb.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// The statements that make the index tables, each a no-op when they exist.
extern const char* const kCreateIndexTables;

// At most this many rows without an index entry are opened by one lookup,
// so filling the index of an older database is spread over lookups.
inline constexpr int kIndexFillPerLookup = 64;

// A database's index key, as the password finds it.
struct IndexKey {
  enum class State {
    kNone,     // the database has no index key yet
    kOpened,   // `key` holds it
    kForeign,  // sealed with another password: the index is not this password's
  };
  State state = State::kNone;
  pgp::SecretBytes key;
};

// The database's index key opened with the password: one derivation the
// first time a process opens that key with that password, none after.
Result<IndexKey> openIndexKey(sqlite3* db, std::string_view password);

// Makes the index tables and a fresh key sealed with the password (one
// derivation); a key stored meanwhile is opened instead.
Result<IndexKey> createIndexKey(sqlite3* db, std::string_view password);

// The digest under which a row with this status uuid is indexed.
Bytes uuidDigest(const IndexKey& key, std::string_view uuid);

// Records row id's digest; none marks a row the key's password does not
// open, which no lookup needs to open again.
Status indexRow(sqlite3* db, int64_t id, const Bytes* digest);

// Indexes rows just inserted under the password, (row id, status uuid) each:
// with the database's key, or with a fresh one when the table held no other
// rows. Rows left out (a database whose key is another password's, or an
// older one not indexed yet) are indexed by a later lookup.
Status indexInsertedRows(sqlite3* db, std::string_view password, const std::vector<std::pair<int64_t, std::string>>& rows,
                         bool tableWasEmpty);

// The ids of the rows indexed under digest, newest first.
Result<std::vector<int64_t>> indexedRows(sqlite3* db, const Bytes& digest);

// Up to `limit` rows (id, m) without an index entry, newest first.
Result<std::vector<std::pair<int64_t, Bytes>>> unindexedRows(sqlite3* db, int limit);

}  // namespace vesk::client
