#include "lib/client/history.h"

#include <algorithm>
#include <limits>

#include "lib/client/messagestorage.h"
#include "lib/sqlitedb.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/parallel.h"
#include "lib/util/secure.h"

namespace vesk::client {

namespace {

// A row taken from a database, still sealed.
struct SealedRow {
  int64_t id = 0;  // conversation number
  std::string dbId;
  int64_t row = 0;
  Bytes sealed;
};

}  // namespace

Result<std::vector<HistoryEntry>> LoadHistoryPage(const Context& ctx, const Peer& peer, int64_t count, int64_t before,
                                                  std::string_view password) {
  if (count <= 0 || peer.DbIds.empty()) return std::vector<HistoryEntry>{};
  // Conversation numbers: a database's rows come after every row id of the
  // older ones. Only row ids are read here.
  const size_t dbs = peer.DbIds.size();
  std::vector<int64_t> offsets(dbs), lastRows(dbs);
  int64_t next = 0;
  for (size_t i = 0; i < dbs; ++i) {
    auto last = lastRowId(ctx, peer.DbIds[i]);
    if (!last) return Fail("history: " + peer.DbIds[i], last.error());
    offsets[i] = next;
    lastRows[i] = *last;
    next += *last;
  }

  // Newest database first, each giving the newest rows below the bound.
  std::vector<SealedRow> rows;
  for (size_t i = dbs; i-- > 0 && static_cast<int64_t>(rows.size()) < count;) {
    if (lastRows[i] == 0) continue;  // no rows yet (and maybe no file: reading would make one)
    int64_t bound = lastRows[i] + 1;
    if (before > 0) bound = std::min(bound, before - offsets[i]);
    if (bound <= 1) continue;
    const std::string& dbId = peer.DbIds[i];
    const int64_t want = count - static_cast<int64_t>(rows.size());
    auto st = withDbRead(ctx.DbPath(dbId), [&](sqlite3* db) -> Status {
      auto stmt = prepareStatement(db, kSelectOlderMessages);
      if (!stmt) return Fail(stmt.error());
      if (auto b = bindInt64(db, stmt->get(), 1, bound); !b) return b;
      if (auto b = bindInt64(db, stmt->get(), 2, want); !b) return b;
      for (;;) {
        int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return Fail(sqliteError(db));
        const int64_t row = sqlite3_column_int64(stmt->get(), 0);
        rows.push_back({offsets[i] + row, dbId, row, columnBlob(stmt->get(), 1)});
      }
    });
    if (!st) return Fail("history: " + dbId, st.error());
  }

  // Oldest first; each row is one key derivation, so they are opened on all cores.
  std::reverse(rows.begin(), rows.end());
  std::vector<HistoryEntry> page(rows.size());
  ParallelFor(rows.size(), [&](size_t k) {
    const SealedRow& r = rows[k];
    HistoryEntry& e = page[k];
    e.Id = r.id;
    e.message.Dbfile = r.dbId;
    e.message.Dbid = r.row;
    auto plain = SymDecrypt(password, r.sealed);
    if (!plain) {
      e.error = plain.error();
      return;
    }
    vesklib::DbMessage dbm;
    if (auto decoded = Decode(*plain, dbm); !decoded) {
      e.error = decoded.error();
      return;
    }
    e.message = DbMessageToInternalUserMessage(r.row, r.dbId, dbm);
  });
  return page;
}

Result<std::vector<HistoryEntry>> PeerLoadHistoryPage(const Context& ctx, const Peer& peer, int64_t count, int64_t before) {
  auto password = peer.GetDbPassword();
  if (!password) return Fail(password.error());
  auto page = LoadHistoryPage(ctx, peer, count, before, *password);
  Wipe(*password);
  return page;
}

}  // namespace vesk::client
