// A contact's conversation read back across all of its message databases,
// a page at a time. Each shown message is numbered by its place in the whole
// conversation: the row id plus the highest row ids of the contact's older
// databases. Older databases never take new rows, so a number, once shown,
// keeps naming the same message.
//
// Each row is a password message of its own: reading a page costs one key
// derivation per row, and the rows of a page are opened on all cores.
// Reads only; safe beside writers of the same databases (per-path locks and
// SQLite's busy time-out apply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/internalusermessage.h"
#include "lib/client/context.h"
#include "lib/client/peer.h"
#include "lib/error.h"

namespace vesk::client {

// One message of a conversation page. When its row could not be opened or
// decoded, `error` says why and `message` holds only Dbfile and Dbid.
struct HistoryEntry {
  int64_t Id = 0;  // place in the whole conversation, from 1
  InternalUserMessage message;
  std::optional<Error> error;
};

// The last `count` messages numbered below `before` (0: the newest ones),
// oldest first, opened with the password. A row that does not open is
// returned with its error and the others are still shown; a database that
// cannot be read is an error for the whole page.
Result<std::vector<HistoryEntry>> LoadHistoryPage(const Context& ctx, const Peer& peer, int64_t count, int64_t before,
                                                  std::string_view password);

// As LoadHistoryPage, with the contact's database password (GetDbPassword).
Result<std::vector<HistoryEntry>> PeerLoadHistoryPage(const Context& ctx, const Peer& peer, int64_t count, int64_t before);

}  // namespace vesk::client
