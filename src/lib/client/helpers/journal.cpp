/*
 * Writes the outcome of a consumption down before it is carried out, so that a stopped run can be
 * completed. EncodeJournal turns contacts, sealed rows, acknowledgements and settled transfers
 * into a magic line and a JSON object, and ReplaceWithJournal renames that over the inbox file.
 * ReplayJournal restores the contacts in memory, inserts the rows, marks the transfers, stores the
 * contacts, queues the acknowledgements and deletes the file last. A replay may itself be stopped
 * and repeated: record hashes, row floors and queued jobs tell what is already done.
 */
#include "lib/client/helpers/journal.h"

#include <algorithm>
#include <memory>

#include <stdio.h>
#include <unistd.h>

#include "lib/client/contactlock.h"
#include "lib/client/filechunks.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/kvstore.h"
#include "lib/client/messagestorage.h"
#include "lib/client/outgoing.h"
#include "lib/client/recordjson.h"
#include "lib/client/sendjobs.h"
#include "lib/client/mempass.h"
#include "lib/client/storepaths.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/fd.h"
#include "lib/util/files.h"
#include "lib/util/json.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"

namespace vesk::client::helpers {

namespace {

const Logger& Log() { return HelpersLogger(); }

constexpr std::string_view kJournalMagic = "VESKJRNL\n";  // no proto3 encoding starts with 'V' (field 10, wire type 6)

// The stored (sealed) record of a contact as the peer store holds it now;
// empty when there is none.
Bytes StoredRecord(const Identity& id, const std::string& uid) {
  auto folder = StoreFolder(&id, id.Peers.DbFile);
  if (!folder) return {};
  auto db = KvStore::Open(*folder);
  if (!db) return {};
  auto value = (*db)->Get(RecordKey(uid));
  return value ? std::move(*value) : Bytes{};
}

Result<std::string> JsonString(const Json& j, const char* key) {
  const Json* v = FindKey(j, key);
  if (!v || !v->is_string()) return Fail(std::string("journal: no ") + key);
  return v->get<std::string>();
}

Result<Bytes> JsonBytes(const Json& j, const char* key) {
  auto text = JsonString(j, key);
  if (!text) return std::unexpected(text.error());
  return Base64Decode(*text);
}

// A missing list, or a value that is no array, reads as empty, so its replay step does nothing.
// The empty list is static because the function returns a reference.
const Json& JsonList(const Json& j, const char* key) {
  static const Json empty = Json::array();
  const Json* v = FindKey(j, key);
  return v && v->is_array() ? *v : empty;
}

// Marks the failure as bad content (kMalformed). Password and store failures during a replay go
// through FailStep without that mark.
auto Unreadable(const Error& cause) {
  return FailStep("ReadMessage: Unmarshal FromServerMessage", cause.withKind(ErrorKind::kMalformed));
}
auto Unreadable(const char* what) { return Unreadable(Error(what)); }

// Builds one "peers" entry. The peer in memory must already hold its new state while the store
// still holds the old one, so this has to run before the contact is stored; otherwise "before"
// would be the hash of the new record.
Result<OrderedJson> SealedPeer(const Identity& id, const JournalPeer& p) {
  auto text = MarshalPeer(*p.peer);
  if (!text) return Fail(text.error());
  Bytes plain = ToBytes(*text);
  Wipe(*text);
  auto sealed = SymEncrypt(*p.password, plain);
  // Wiped before the result is checked, so a failed encryption leaves no plain record behind
  // either.
  Wipe(plain.data(), plain.size());
  if (!sealed) return Fail(sealed.error());
  OrderedJson out;
  out["uid"] = p.peer->Uid;
  // Replay puts "after" back only while the stored record still has this hash. For a contact
  // without a stored record it is the hash of zero bytes, which matches again as long as none is
  // stored.
  out["before"] = Base64Encode(Sha256(StoredRecord(id, p.peer->Uid)));
  out["after"] = Base64Encode(*sealed);
  return out;
}

// --- replay, one function per step ---

// A journal entry's contact record, opened with the contact's password.
Result<Peer> OpenRecord(const Bytes& sealed, const std::string& password) {
  auto plain = SymDecrypt(password, sealed);
  if (!plain) return Fail(plain.error());
  WipedString text(ToString(*plain));
  Wipe(plain->data(), plain->size());
  return UnmarshalPeer(text.str());
}

// Puts back each contact record whose stored one is still the one the
// journal replaced; the contacts put back (stored later, by StoreRestored).
Result<std::vector<PeerPtr>> RestoreContacts(const Json& journal, Identity& id) {
  std::vector<PeerPtr> restored;
  for (const Json& p : JsonList(journal, "peers")) {
    auto uid = JsonString(p, "uid");
    auto before = JsonBytes(p, "before");
    auto after = JsonBytes(p, "after");
    // One bad entry ends the whole replay. Up to here contacts were changed in memory only; no row
    // is inserted and no record stored yet.
    if (!uid || !before || !after) return Unreadable("journal: bad contact");
    PeerPtr peer = id.Peers.GetFromUid(*uid);
    // Skips a contact deleted since, and one whose record has moved on. If the journal replaced
    // record A by B, a stored A is brought to B, but a stored B or anything later is left alone:
    // putting B over a later record would turn the contact's ratchet state back.
    if (!peer || Sha256(StoredRecord(id, *uid)) != *before) continue;
    auto pw = peer->GetDbPassword();
    if (!pw) return FailStep("ReadMessage: StoreMessage", pw.error());
    WipedString password(std::move(*pw));
    auto record = OpenRecord(*after, password.str());
    if (!record) return FailStep("ReadMessage: StoreMessage", record.error());
    // Changes the peer in place; the store on disk keeps the old record until StoreRestored, so a
    // stop in between lets the next replay find the same hash and restore it again.
    TakeStoredRecord(*peer, std::move(*record), password.str());
    restored.push_back(peer);
  }
  return restored;
}

// One journal row on its way into its database. The row stays sealed, and record is its opened
// form. The peer is null when the contact is gone. The row is readable only if the peer exists and
// the row could be decrypted and decoded, so a readable row has a peer.
struct ReplayedRow {
  PeerPtr peer;
  std::string dbId;
  Bytes row;
  vesklib::DbMessage record;
  bool readable = false;
};

// The journal's rows and each database's floor; each row opened (on all
// cores) for its overview line.
Result<std::vector<ReplayedRow>> ReadRows(const Json& journal, Identity& id, std::map<std::string, int64_t>& after) {
  std::vector<ReplayedRow> rows;
  for (const Json& r : JsonList(journal, "rows")) {
    auto uid = JsonString(r, "peer");
    auto db = JsonString(r, "db");
    auto row = JsonBytes(r, "row");
    const Json* floor = FindKey(r, "after");
    if (!uid || !db || !row || !floor || !floor->is_number_integer()) return Unreadable("journal: bad row");
    // The first row of a database sets its floor; the values in later rows of the same database
    // are not used.
    if (!after.contains(*db)) after[*db] = floor->get<int64_t>();
    rows.push_back(ReplayedRow{id.Peers.GetFromUid(*uid), *db, std::move(*row), {}, false});
  }
  // Each call writes only to its own element and the vector keeps its size meanwhile, so the
  // results need no lock. A row that cannot be opened is no error: it stays unreadable and is
  // still inserted.
  ParallelFor(rows.size(), [&](size_t i) {
    ReplayedRow& r = rows[i];
    if (!r.peer) return;
    auto pw = r.peer->GetDbPassword();
    if (!pw) return;
    WipedString password(std::move(*pw));
    auto plain = SymDecrypt(password.str(), r.row);
    r.readable = plain && Decode(*plain, r.record);
  });
  return rows;
}

// Inserts the rows not stored yet; the overview lines of the readable ones.
Result<InboxLines> InsertReplayedRows(const Context& ctx, std::vector<ReplayedRow>& rows, const std::map<std::string, int64_t>& after,
                                          const std::vector<PeerPtr>& restored) {
  // Not indexed here: the passwords were wiped once the rows were read.
  std::vector<RowToInsert> toInsert;
  // The null password makes InsertRows pass no index for the database. The entries point into
  // rows, which must stay unchanged until the insert is done.
  for (const auto& r : rows) toInsert.push_back(RowToInsert{r.dbId, &r.row, {}, nullptr});
  auto ids = InsertRows(ctx, toInsert, after);
  if (!ids) return FailStep("ReadMessage: StoreMessage", ids.error());
  InboxLines lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    ReplayedRow& r = rows[i];
    // Such a row is stored but gives no line; its peer may be null, so it must be passed over
    // before the name is read.
    if (!r.readable) continue;
    // The search below compares pointers, so it relies on GetFromUid having given the same object
    // here as in RestoreContacts.
    lines.messages.push_back({r.peer->Name, r.record.data()});
    // Contacts stored after the journal already have their last message.
    if (std::find(restored.begin(), restored.end(), r.peer) != restored.end())
      r.peer->LastMessage = DbMessageToInternalUserMessage((*ids)[i], r.dbId, r.record);
  }
  return lines;
}

// Runs after InsertReplayedRows, so that the LastMessage set there goes into the stored record.
void StoreRestored(Identity& id, const std::vector<PeerPtr>& restored) {
  for (const auto& peer : restored)
    if (auto st = id.Peers.StorePeer(peer); !st)
      Log().Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});
}

// The rows are already in when this runs, so an acknowledgement with a missing field or a contact
// that is gone is skipped instead of ending the replay.
std::vector<JournalAck> ReadAcks(const Json& journal, Identity& id) {
  std::vector<JournalAck> acks;
  for (const Json& a : JsonList(journal, "acks")) {
    auto uid = JsonString(a, "peer");
    auto file = JsonString(a, "file");
    auto packed = JsonBytes(a, "packed");
    if (!uid || !file || !packed) continue;
    PeerPtr peer = id.Peers.GetFromUid(*uid);
    if (peer) acks.push_back(JournalAck{peer, std::move(*file), std::move(*packed)});
  }
  return acks;
}

// Marks the transfers the journal settled, as the stopped run would have
// once the journal stood; a mark that fails costs at most a file shown twice.
void MarkSettledFiles(const Context& ctx, const Json& journal) {
  for (const Json& f : JsonList(journal, "files")) {
    auto uid = JsonString(f, "peer");
    auto transfer = JsonString(f, "transfer");
    // Optional, unlike the other two fields: when missing or not a boolean, the transfer counts as
    // not damaged.
    const Json* damaged = FindKey(f, "damaged");
    if (!uid || !transfer) continue;
    PeerPtr peer = ctx.me.Peers.GetFromUid(*uid);
    if (!peer) continue;  // deleted since: nothing of it is kept
    if (auto st = MarkAssembled(ctx.folders, *peer, *transfer, damaged && damaged->is_boolean() && damaged->get<bool>());
        !st)
      Log().Warn("ReplayJournal: MarkAssembled", {ErrorField(st.error()), {"peer", peer->Uid}});
  }
}

// A JSON array of one object per item.
template <typename T, typename Entry>
OrderedJson listOf(const std::vector<T>& items, Entry entry) {
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(entry(item));
  return list;
}

}  // namespace

// Looks at the first octets only, so a true result does not mean that the JSON behind them can be
// read. The size check comes first to keep the comparison inside the content; an empty file is no
// journal.
bool IsJournal(const Bytes& content) {
  return content.size() >= kJournalMagic.size() &&
         std::equal(kJournalMagic.begin(), kJournalMagic.end(), content.begin());
}

// Only builds the octets and changes nothing on disk. If one contact cannot be sealed there is no
// journal at all, since a partial one would lose that contact's new state on replay.
Result<Bytes> EncodeJournal(const Identity& id, const std::vector<JournalPeer>& peers,
                            const std::vector<JournalRow>& rows, const std::vector<JournalAck>& acks,
                            const std::vector<JournalFile>& files) {
  OrderedJson peerList = OrderedJson::array();
  for (const auto& p : peers) {
    auto sealed = SealedPeer(id, p);
    if (!sealed) return Fail(sealed.error());
    peerList.push_back(std::move(*sealed));
  }
  // Here "after" is the database's floor, a number; in a "peers" entry the same key holds the
  // sealed new record.
  OrderedJson rowList = listOf(rows, [](const JournalRow& r) {
    return OrderedJson{{"peer", r.peer->Uid}, {"db", r.dbId}, {"after", r.after}, {"row", Base64Encode(*r.row)}};
  });
  OrderedJson ackList = listOf(acks, [](const JournalAck& a) {
    return OrderedJson{{"peer", a.peer->Uid}, {"file", a.file}, {"packed", Base64Encode(a.packed)}};
  });
  OrderedJson fileList = listOf(files, [](const JournalFile& f) {
    return OrderedJson{{"peer", f.peer->Uid}, {"transfer", f.transfer}, {"damaged", f.damaged}};
  });
  OrderedJson j;
  j["version"] = 1;
  j["peers"] = std::move(peerList);
  j["rows"] = std::move(rowList);
  j["acks"] = std::move(ackList);
  j["files"] = std::move(fileList);
  auto text = DumpJson(j);
  if (!text) return Fail(text.error());
  Bytes out(kJournalMagic.begin(), kJournalMagic.end());
  out.insert(out.end(), text->begin(), text->end());
  return out;
}

// Written beside the inbox, as answers are, so that a stop halfway leaves
// nothing in the inbox folder itself.
Status ReplaceWithJournal(const Folders& folders, const std::string& inboxFile, const Bytes& journal) {
  std::string tmp = folders.TempFile(".journal-" + RandomAlphanumeric(12) + ".tmp");
  if (auto st = WriteFileAtomic(tmp, journal, 0600, /*force_mode=*/true); !st) return st;
  // The rename swaps the content in one step: under the inbox name there is either the old file or
  // the whole journal, never a gap or a part.
  if (::rename(tmp.c_str(), inboxFile.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", inboxFile, err));
  }
  // The rename itself must last before anything it stands for is written.
  return SyncFolder(inboxFile.substr(0, inboxFile.find_last_of('/')));
}

// Inserts database by database and returns the ids in the order of the given rows. For rows of
// databases a, b, a the groups are a: 0, 2 and b: 1; if a gives ids 7, 8 and b gives 3, the result
// is 7, 3, 8. When one database fails, those before it keep their new rows, so a repeated call
// needs the floors.
Result<std::vector<int64_t>> InsertRows(const Context& ctx, const std::vector<RowToInsert>& rows,
                                        const std::map<std::string, int64_t>& after) {
  std::map<std::string, std::vector<size_t>> byDb;
  for (size_t i = 0; i < rows.size(); ++i) byDb[rows[i].dbId].push_back(i);
  std::vector<int64_t> ids(rows.size(), 0);
  for (const auto& [dbId, indexes] : byDb) {
    std::vector<Bytes> sealed;
    RowIndex index;
    bool indexed = true;  // a database's rows are all sealed with its one password
    for (size_t i : indexes) {
      sealed.push_back(*rows[i].row);
      index.uuids.push_back(rows[i].uuid);
      // One row without a password is enough to leave out the index for its whole database.
      indexed = indexed && rows[i].password;
    }
    // A group exists only because a row was put in it, so front() is valid, and indexed being true
    // means its password is not null.
    if (indexed) index.password = *rows[indexes.front()].password;
    auto it = after.find(dbId);
    // A database without an entry in the map gets floor 0.
    auto got = insertSealedRows(ctx, dbId, sealed, it == after.end() ? 0 : it->second, indexed ? &index : nullptr);
    if (!got) return Fail(got.error());
    for (size_t k = 0; k < indexes.size(); ++k) ids[indexes[k]] = (*got)[k];
  }
  return ids;
}

void QueueAcks(const Context& ctx, const std::vector<JournalAck>& acks, bool skipQueued) {
  // Each contact's servers are loaded once (each load costs a derivation).
  std::map<std::string, std::vector<Server>> servers;
  for (const auto& a : acks) {
    // For a replay: the stopped run may have queued some acknowledgements already, and those that
    // still have a job for this contact and file are not queued twice.
    if (skipQueued && HasSendJobFor(ctx.folders, a.peer->Uid, a.file)) continue;
    auto it = servers.find(a.peer->Uid);
    if (it == servers.end()) it = servers.emplace(a.peer->Uid, ContactServers(ctx.me, *a.peer)).first;
    // A failure is logged and concerns this acknowledgement only; the loop goes on with the next.
    if (auto st = QueueFile(ctx.folders, *a.peer, a.file, a.packed, it->second, "sendDeliveryAck"); !st)
      Log().Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(st.error()), {"peer", a.peer->Uid}});
  }
}

// The content must have passed IsJournal: the magic's length is taken off unchecked, and with
// shorter content the subtraction would wrap around.
Result<InboxLines> ReplayJournal(const Context& ctx, const std::string& inboxFile, const Bytes& content) {
  Identity& id = ctx.me;
  auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(content.data()) + kJournalMagic.size(),
                                           content.size() - kJournalMagic.size()));
  if (!parsed) return Unreadable(parsed.error());
  if (!parsed->is_object()) return Unreadable("journal: not an object");
  // Comes first because it compares hashes with the store as the stopped run left it, and because
  // InsertReplayedRows needs the restored contacts to set their last message.
  auto restored = RestoreContacts(*parsed, id);
  if (!restored) return std::unexpected(restored.error());
  std::map<std::string, int64_t> after;
  auto rows = ReadRows(*parsed, id, after);
  if (!rows) return std::unexpected(rows.error());
  auto lines = InsertReplayedRows(ctx, *rows, after, *restored);
  // Returning here, as on the failures above, leaves the journal in the inbox, so the next run
  // starts the replay again.
  if (!lines) return lines;
  MarkSettledFiles(ctx, *parsed);
  StoreRestored(id, *restored);
  QueueAcks(ctx, ReadAcks(*parsed, id), /*skipQueued=*/true);
  // Comes last, since the journal is all that a stopped replay can start from again. If the
  // removal fails the call fails too, although the steps before it have run, and the next run goes
  // through them once more.
  if (::unlink(inboxFile.c_str()) != 0) return FailStep("ReadMessage: Remove", PathError("remove", inboxFile, errno));
  return lines;
}

}  // namespace vesk::client::helpers
