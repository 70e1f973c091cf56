// The consumption journal: how one inbox file's outcome is made durable.
//
// A message must be stored exactly once: never lost once its ratchet step is
// stored, never opened again into a second row once its row is stored. The
// rows (SQLite) and the contact's ratchet state (LMDB) cannot be committed
// together, so before either is written the inbox file itself is replaced,
// atomically, by a journal of the outcome: the sealed rows, each changed
// contact record sealed as it will be stored, and the sealed
// acknowledgements. From then on the server's answer is gone and the journal
// alone is replayed, by the next consumption of the same file name if this
// one stops. Replaying is idempotent: rows whose exact octets are already in
// the database are not inserted again (sealed rows never repeat), a contact
// record is put back only when the stored one is still the one the journal
// replaced (so a later store, by this run or another command, is never
// undone), and an acknowledgement is queued only when its outbox file is not
// in the queue yet; each transfer of chunks it settled is marked so again. The journal holds nothing in clear: rows and records are
// sealed with the contact's database password, acknowledgements are sealed
// for the contact.
//
// Form: "VESKJRNL\n" then JSON {"version":1,"peers":[{uid,before,after}],
// "rows":[{peer,db,after,row}],"acks":[{peer,file,packed}],
// "files":[{peer,transfer,damaged}]}, octet strings in Base64 ("files" is
// absent from journals of older runs). Runs on the caller's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/client/helpers/inboxlines.h"
#include "lib/error.h"
#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/client/peer.h"
#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client::helpers {

// A changed contact record and the database password that seals it.
struct JournalPeer {
  PeerPtr peer;
  const std::string* password;
};

// A sealed row for database dbId, inserted after row id `after` at the latest.
struct JournalRow {
  PeerPtr peer;
  std::string dbId;
  int64_t after = 0;
  const Bytes* row;
};

// A sealed acknowledgement (an encoded PackedUserMessage) and its outbox file.
struct JournalAck {
  PeerPtr peer;
  std::string file;
  Bytes packed;
};

// A transfer of chunks settled by the outcome: put together (its folder the
// stored copy of a row) or given up as damaged.
struct JournalFile {
  PeerPtr peer;
  std::string transfer;
  bool damaged = false;
};

// True when an inbox file holds a journal rather than a server's answer.
bool IsJournal(const Bytes& content);

// The journal of an outcome; each record's "before" is the digest of what
// the peer store holds for it now.
Result<Bytes> EncodeJournal(const Identity& id, const std::vector<JournalPeer>& peers,
                            const std::vector<JournalRow>& rows, const std::vector<JournalAck>& acks,
                            const std::vector<JournalFile>& files = {});

// Puts the journal in place of the inbox file in one rename, made durable
// before it returns.
Status ReplaceWithJournal(const Folders& folders, const std::string& inboxFile, const Bytes& journal);

// A sealed row to insert into database dbId; with the password that seals
// it, it is indexed under its status uuid as it is inserted (else a later
// lookup indexes it).
struct RowToInsert {
  std::string dbId;
  const Bytes* row = nullptr;
  std::string uuid;
  const std::string* password = nullptr;
};

// Inserts rows grouped by database, each database's in their order, every
// one only once; `after` gives each database's floor. The row ids, in the
// order given.
Result<std::vector<int64_t>> InsertRows(const Context& ctx, const std::vector<RowToInsert>& rows,
                                        const std::map<std::string, int64_t>& after);

// Writes each acknowledgement to its outbox file and queues it for the
// contact's pull servers; with skipQueued, one whose file is queued already
// is left alone. Failures are logged ("ConsumeInboxFile: sendDeliveryAck")
// and do not stop the others.
void QueueAcks(const Context& ctx, const std::vector<JournalAck>& acks, bool skipQueued);

// Completes the journal that a stopped consumption left in inboxFile, then
// deletes it. The overview lines of the stored messages are rebuilt from
// their rows: the stopped run printed none of them. A journal that does not
// read fails with kind kMalformed.
Result<InboxLines> ReplayJournal(const Context& ctx, const std::string& inboxFile, const Bytes& content);

}  // namespace vesk::client::helpers
