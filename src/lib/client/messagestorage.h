// The message databases: every message sent to or received from a contact is
// one row of an SQLite file in the identity folder, sealed (a password
// message of its DbMessage) with the contact's database password; attached
// files are kept beside it in "securefiles", each sealed on its own. A contact
// lists its databases in Peer::DbIds, oldest first; the last one takes new
// messages. The readers hand back InternalUserMessage views.
//
// Thread-safety: inside the process each database path has a reader-writer
// lock (writes exclusive, reads shared; different databases never block each
// other). Across processes SQLite's file locking applies, each connection
// waiting up to 5000 ms. The functions that change a Peer (DbIds,
// LastMessage) take no lock of their own: a contact's messages are stored
// from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/sqlitedb.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

// The statements of the message table, exactly as the databases hold them.
extern const char* const kCreateMessageTable;
extern const char* const kInsertMessage;
extern const char* const kSelectNewerMessages;
extern const char* const kSelectOlderMessages;
extern const char* const kSelectAllMessages;
extern const char* const kCountMessages;
extern const char* const kUpdateMessage;


// The process-wide reader-writer lock of one database path; made on first
// use and never removed, so the reference stays valid for the process.
std::shared_mutex& getDbFileMutex(const std::string& path);

// An action run on an open database; its status is passed through.
using DbAction = std::function<Status(sqlite3*)>;

// Takes the path's lock (exclusive / shared), opens the database (creating
// the file), runs the action, closes the database and releases the lock.
// Returns the action's status, or the error of opening.
Status withDbWrite(const std::string& path, const DbAction& action);
Status withDbRead(const std::string& path, const DbAction& action);

// Runs the creating statement. Only a failure to prepare it is reported; a
// failure to run it shows in the insert that follows.
Status createMessageTable(sqlite3* db);

// Stores one message, sent or received, in the contact's current database,
// creating DbIds (and the database) on the first message. Attached files are
// sealed into "securefiles" (0755) as fresh UUID names (0600). The message is
// inbound exactly when its `from` is the contact's ContactPublicKey. On
// success the contact's LastMessage is the stored row and the contact record
// is saved. `filenames` is not used. The message itself is not changed.
Status storeMessage(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& usermessage,
                    const std::vector<std::string>& filenames, std::string_view password);

// The sealing half of storeMessage, for callers that store many messages at
// once: the attached files sealed with the password and written into
// "securefiles" (as storeMessage does), the record built (inbound exactly
// when `from` is the contact's ContactPublicKey) and sealed. Touches no
// database and no contact record; safe to call from several threads at once.
// The i-th copy is named copyNames[i] when given (else a fresh uuid);
// keptCopies, copies sealed already, are named in the record after them.
struct SealedMessage {
  vesklib::DbMessage record;
  Bytes row;  // the sealed record: the value of column m
};
Result<SealedMessage> sealMessage(const Context& ctx, const Peer& peer, const vesklib::UserMessage& usermessage,
                                  std::string_view password, const std::vector<std::string>& copyNames = {},
                                  const std::vector<std::string>& keptCopies = {});

// What indexes rows as they are inserted (messageindex.h): the status uuid of
// each row, in order, and the password that seals them.
struct RowIndex {
  std::vector<std::string> uuids;
  std::string_view password;
};

// Inserts sealed rows, in order, into database dbId of the context's identity
// in one transaction (all or none), creating the table when missing. A row
// whose exact octets are already stored with an id above `after` is not
// inserted again (sealed rows never repeat, so this makes a replay
// harmless). With `index`, the new rows are indexed in the same transaction;
// without, a later lookup indexes them. Returns each row's id, in order.
Result<std::vector<int64_t>> insertSealedRows(const Context& ctx, const std::string& dbId, const std::vector<Bytes>& rows, int64_t after,
                                              const RowIndex* index = nullptr);

// Opens database dbId's index key with the password into the process's
// cache (one derivation, none when it is there or the database has no key),
// so that a caller can pay for it beside other derivations on other threads
// rather than in the insert or lookup that needs it. Failures are left to
// that insert or lookup.
void prepareIndexKey(const Context& ctx, const std::string& dbId, std::string_view password);

// The largest row id of database dbId; 0 when it has
// no rows, no table or no file yet.
Result<int64_t> lastRowId(const Context& ctx, const std::string& dbId);

// The rows of the current database with an id above lastDbId, newest first,
// appended to `out` (0 gives every row). Stops at the first row that cannot be
// read, opened with the password or decoded, and returns that error with the
// views read so far kept in `out`. A contact without databases gives none.
Status loadNewMessages(const Context& ctx, const Peer& peer, int64_t lastDbId, std::string_view password,
                       std::vector<InternalUserMessage>& out);

// A page of at most wantMore rows older than lastDbId (0 = from the newest),
// newest first, appended to `out`. The page comes from the newest database
// whose row count, added to those of the newer ones, reaches inAppMsgCount;
// when no database reaches it there is nothing older: no views, no error.
// Errors as loadNewMessages; a count failure gives no views.
Status loadMessagesHistory(const Context& ctx, const Peer& peer, int64_t inAppMsgCount, int64_t lastDbId, int64_t wantMore,
                           std::string_view password, std::vector<InternalUserMessage>& out);

// The number of rows of database `dbid` (an error
// when it has no table).
Result<int64_t> getMessageCount(const Context& ctx, const std::string& dbid);

// Replaces row dbId of database dbFile with dbm, sealed with the password. A
// row id that matches no row changes nothing and is no error.
Status UpdateDbMessage(const Context& ctx, const vesklib::DbMessage& dbm, const std::string& dbFile, int64_t dbId,
                       std::string_view password);

// Where a message was found, and its decoded record.
struct FoundMessage {
  std::string DbFile;  // database id
  int64_t DbId = 0;    // row id
  vesklib::DbMessage Message;
};

// What a lookup by uuid cost: the rows it opened (a key derivation each).
struct LookupCost {
  int rowsOpened = 0;
};

// The row whose status uuid is messageUuid, newest database first, found
// through each database's index (messageindex.h) and opened alone; in each
// database the newest indexed match wins. Rows not indexed yet (written
// before the index) are opened newest first, at most kIndexFillPerLookup per
// lookup, and indexed as they are when the index can be written (a failed
// index write loses no match). Rows the password does not open, and
// databases that cannot be read or whose index is another password's, are
// passed over. Not found: kNotFound, "message with UUID <uuid> not found";
// kLimit when the lookup used up its rows before every row was indexed, so
// the row may be among the rest.
Result<FoundMessage> FindMessageByUuid(const Context& ctx, const Peer& peer, const std::string& messageUuid, std::string_view password,
                                       LookupCost* cost = nullptr);

// Applies an acknowledgement to the stored message with that status uuid:
// `received` / `processed` set when the argument is not 0 (a message without
// a status gets an empty one), and the row rewritten in place. A lookup
// that runs out of rows not indexed yet has the contact's databases indexed
// whole first (each row opened once for that, ever), so an answer
// acknowledging many messages of a history older than the index loses none.
Status UpdateMessageAck(const Context& ctx, const Peer& peer, const std::string& messageUuid, uint64_t receivedAt, uint64_t processedAt,
                        std::string_view password);

// The octets of one sealed file copy (a path under "securefiles").
Result<Bytes> FilePreview(const std::string& filename, std::string_view password);

// The contact operations that supply the password: each takes it from
// GetDbPassword ("password not set" returned before anything is touched) and
// forwards to the function above with the contact and that password.
Status PeerStoreMessage(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& usermessage,
                        const std::vector<std::string>& filenames);
Result<Bytes> PeerGetFilePreview(const Peer& peer, const std::string& filename);
// As loadMessagesHistory / loadNewMessages: the views read before a failure
// stay in `out` beside the error.
Status PeerLoadMessagesHistory(const Context& ctx, const Peer& peer, int64_t alreadyLoadedCount, int64_t oldestMessageId, int64_t qty,
                               std::vector<InternalUserMessage>& out);
Status PeerLoadNewMessages(const Context& ctx, const Peer& peer, int64_t lastMessageId, std::vector<InternalUserMessage>& out);

}  // namespace vesk::client
