#include "lib/client/helpers/consumption.h"

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <tuple>

#include <unistd.h>

#include "lib/client/filechunks.h"
#include "lib/client/helpers/consumedset.h"
#include "lib/client/helpers/invitationanswers.h"
#include "lib/client/helpers/journal.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/messagestorage.h"
#include "lib/client/peermessages.h"
#include "lib/client/ratchet/header.h"
#include "lib/client/ratchet/statejson.h"
#include "lib/client/mempass.h"
#include "lib/client/storepaths.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

const Logger& Log() { return HelpersLogger(); }

bool IsAcknowledgement(const vesklib::UserMessage& m) {
  return m.data().empty() && m.has_status() && !m.status().uuid().empty() &&
         (m.status().received() != 0 || m.status().processed() != 0);
}

// The database password of each contact, read once per consumption.
class Passwords {
 public:
  Result<const std::string*> Of(const Peer& peer) {
    auto it = byUid_.find(peer.Uid);
    if (it == byUid_.end()) {
      auto pw = peer.GetDbPassword();
      if (!pw) return Fail(pw.error());
      it = byUid_.emplace(peer.Uid, std::make_unique<WipedString>(std::move(*pw))).first;
    }
    return &it->second->str();
  }

 private:
  std::map<std::string, std::unique_ptr<WipedString>> byUid_;
};

// A chat entry whose ratchet layer is off, waiting for the rest.
struct Pending {
  PeerPtr peer;
  std::string consumedId;
  Bytes payload;
  Bytes signature;
  std::optional<Error> error;  // the first layer that failed
  vesklib::UserMessage msg;
};

// A message to store, as handled; sealed at commit.
struct Received {
  PeerPtr peer;
  vesklib::UserMessage msg;
  SealedMessage sealed;
  std::string dbId;
  const std::string* password = nullptr;
  std::vector<std::string> copyNames;  // of the plain copies in "files", reused by the sealed ones
  std::vector<std::string> keptCopies;  // stored copies already sealed (a file put together from chunks)
};

// A delivery acknowledgement to send back, sealed at commit. A failure is
// kept already wrapped as sendDeliveryAck reports it.
struct Ack {
  PeerPtr peer;
  vesklib::UserMessage msg;
  InnerSealed inner;
  std::optional<Error> error;
  Bytes encoded;  // the sealed PackedUserMessage
  std::string file;
};

class Consumption {
 public:
  explicit Consumption(const Context& ctx) : ctx_(ctx), id_(ctx.me) {}
  // A consumption that ends before the journal replaced the inbox file leaves
  // the answer to be consumed afresh, copies and all: the copies it wrote go.
  // Once the journal stands, its rows name the sealed copies and no replay
  // writes the plain ones again, so they stay.
  ~Consumption() {
    if (journaled_) return;
    for (const auto& path : plainCopies_) ::unlink(path.c_str());
    for (const auto& r : received_)
      for (const auto& name : r.copyNames) ::unlink(ctx_.folders.SecureFile(name).c_str());
  }
  Consumption(const Consumption&) = delete;
  Consumption& operator=(const Consumption&) = delete;

  // Stage 1 for one entry of a contact whose invitation is complete. A
  // repeat of what this contact's messages already brought, in an earlier
  // answer or earlier in this one, is dropped unopened.
  void Add(const PeerPtr& peer, const vesklib::PackedUserMessage& packed) {
    std::string consumedId = ConsumedId(*peer, packed);
    if (WasConsumed(*peer, consumedId) || !taken_.emplace(peer->Uid, consumedId).second) {
      Log().Debug("ConsumeInboxFile: repeat dropped", {{"peer", peer->Uid}});
      return;
    }
    Pending p{peer, std::move(consumedId), {}, ToBytes(packed.signature()), std::nullopt, {}};
    auto payload = OpenRatchetLayer(*peer, packed);
    if (!payload) p.error = payload.error();
    else p.payload = std::move(*payload);
    pending_.push_back(std::move(p));
  }

  Result<bool> Flush();
  Result<bool> Handle(const PeerPtr& peer, Result<vesklib::UserMessage> opened, const std::string& consumedId = {});
  Result<InboxLines> Commit(const std::string& inboxFile);
  void Warn(std::string line) { lines_.warnings.push_back(std::move(line)); }
  void Note(const PeerPtr& peer, const std::string& consumedId) {
    NoteConsumed(*peer, consumedId);
    Touch(peer);
  }

 private:
  void OpenPending();
  Result<bool> WriteAttachments(const vesklib::UserMessage& msg, std::vector<std::string>& copyNames);
  Result<bool> HandleChunk(const PeerPtr& peer, const vesklib::UserMessage& msg);
  void Keep(const PeerPtr& peer, vesklib::UserMessage msg, std::vector<std::string> copyNames,
            std::vector<std::string> saved, std::vector<std::string> keptCopies = {});
  void MarkFilesAssembled();
  void Settle(const PeerPtr& peer, const std::string& transfer, bool damaged) {
    settled_.emplace(peer->Uid, transfer);
    assembled_.push_back({peer, transfer, damaged});
  }

  void Touch(const PeerPtr& peer) {
    if (std::find(touched_.begin(), touched_.end(), peer) == touched_.end()) touched_.push_back(peer);
  }
  // The one place contact records go back to the peer store.
  void StoreTouched() {
    PruneTouched();
    for (const auto& peer : touched_)
      if (auto st = id_.Peers.StorePeer(peer); !st)
        Log().Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});
  }

  void PruneTouched() {
    for (const auto& peer : touched_) PruneConsumed(*peer);
  }
  Result<bool> AssignDatabases();
  void SealRowsAndAcks(std::vector<std::optional<Error>>& rowErrors);
  void AddAckRatchetLayers();
  void DropFailedAcks();
  Result<bool> SealAll();
  Status NoteRowFloors();
  Result<Bytes> Journal();
  std::vector<JournalAck> JournalAcks() const;

  const Context& ctx_;
  Identity& id_;
  std::vector<Pending> pending_;
  std::vector<Received> received_;
  std::vector<Ack> acks_;
  std::vector<PeerPtr> touched_;          // contacts to store, in first-touch order
  std::set<std::pair<std::string, std::string>> taken_;  // (contact uid, consumed id) of the entries added
  std::map<std::string, int64_t> after_;  // per database, the last row id before this file's rows
  Passwords passwords_;
  InboxLines lines_;
  std::vector<std::string> plainCopies_;  // paths in "files", written or tried
  std::vector<JournalFile> assembled_;  // transfers put together (or given up), marked at commit
  std::set<std::pair<std::string, std::string>> settled_;  // (contact uid, transfer) of those
  bool journaled_ = false;                // the journal stands for the answer
};

// --- stage 2 ---

void Consumption::OpenPending() {
  ParallelFor(pending_.size(), [&](size_t i) {
    Pending& p = pending_[i];
    if (p.error) return;
    auto opened = OpenInnerLayers(*p.peer, p.payload, p.signature);
    if (!opened) p.error = opened.error();
    else p.msg = std::move(*opened);
  });
}

// Opens what Add collected, on all cores, and handles it in order.
Result<bool> Consumption::Flush() {
  OpenPending();
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  for (auto& p : batch) {
    Result<vesklib::UserMessage> opened = p.error ? Result<vesklib::UserMessage>(std::unexpected(*p.error))
                                                  : Result<vesklib::UserMessage>(std::move(p.msg));
    if (auto st = Handle(p.peer, std::move(opened), p.consumedId); !st) return st;
  }
  return true;
}

// Handles one opened (or failed) entry by its kind; storing and
// acknowledging messages is left to Commit.
Result<bool> Consumption::Handle(const PeerPtr& peer, Result<vesklib::UserMessage> opened,
                                     const std::string& consumedId) {
  if (!opened) {
    Log().Error("ReadMessage: ProcessInboundUserMessage" + opened.error().text(), {ErrorField(opened.error())});
    Warn("ReadMessage: a message from " + peer->Name + " did not open (tampered or damaged) and was dropped: " +
         opened.error().text());
    return true;
  }
  // Stored with the ratchet state this opening advanced.
  if (!consumedId.empty()) Note(peer, consumedId);
  vesklib::UserMessage& msg = *opened;
  if (msg.has_invitation() && msg.invitation().step() == 3) {
    auto finished = FinishInvitationAsInvitee(ctx_, msg.invitation());
    if (!finished.warning.empty()) Warn(std::move(finished.warning));
    if (!finished.name.empty()) lines_.newContacts.push_back(std::move(finished.name));
    return true;
  }
  if (msg.has_invitation() && msg.invitation().step() == 4) {
    // Opening advanced the ratchet: keep it so the next message opens.
    if (!peer->DrRootKey.empty()) Touch(peer);
    return true;
  }
  if (IsAcknowledgement(msg)) {
    auto pass = MemPass();
    if (auto st = UpdateMessageAck(ctx_, *peer, msg.status().uuid(), msg.status().received(),
                                   msg.status().processed(), pass ? (*pass)->str() : std::string());
        !st)
      Log().Warn("ConsumeInboxFile: UpdateMessageAck", {ErrorField(st.error()), {"uuid", msg.status().uuid()}});
    if (!peer->DrRootKey.empty()) Touch(peer);
    return true;
  }
  if (IsTransferChunk(msg)) return HandleChunk(peer, msg);
  std::vector<std::string> copyNames;
  if (auto st = WriteAttachments(msg, copyNames); !st) return st;
  std::vector<std::string> saved(plainCopies_.end() - static_cast<std::ptrdiff_t>(copyNames.size()), plainCopies_.end());
  Keep(peer, std::move(msg), std::move(copyNames), std::move(saved));
  return true;
}

// A chunk is kept sealed as it comes; the one that completes its file has
// the file put together and stored as one message, the first chunk's, which
// is the one acknowledged. A file that does not check out, or whose chunks
// contradict each other, is reported once and not kept. Once its file is
// settled here, a chunk of it is a repeat: one that came twice in the
// answer, or one kept by a run stopped before its commit.
Result<bool> Consumption::HandleChunk(const PeerPtr& peer, const vesklib::UserMessage& msg) {
  if (settled_.contains({peer->Uid, msg.files(0).transfer()})) return true;
  auto pw = passwords_.Of(*peer);
  if (!pw) return FailStep("ReadMessage: StoreMessage", pw.error());
  auto st = KeepChunk(ctx_.folders, *peer, msg, **pw);
  if (!st) return FailStep("ReadMessage: StoreMessage", st.error());
  Touch(peer);
  if (st->done) return true;
  auto damaged = [&](const std::string& why) {
    Warn("ReadMessage: the file " + st->name + " from " + peer->Name + " arrived damaged and was not kept (" + why +
         "): ask them to send it again");
    Settle(peer, st->transfer, true);
    return true;
  };
  if (!st->damaged.empty()) return damaged(st->damaged);
  lines_.files.push_back({peer->Name, st->name, st->have, st->size, st->complete});
  if (!st->complete) return true;
  auto whole = AssembleFile(ctx_.folders, *peer, st->transfer, **pw);
  if (!whole) {
    if (!whole.error().is(ErrorKind::kDamaged)) return FailStep("ReadMessage: StoreMessage", whole.error());
    return damaged(whole.error().text());
  }
  plainCopies_.push_back(whole->plainCopy);
  Settle(peer, st->transfer, false);
  vesklib::UserMessage row = std::move(whole->first);
  row.set_data(FileMessageText(row.files(0).filename()));
  row.clear_files();
  Keep(peer, std::move(row), {}, {whole->plainCopy}, {whole->sealedCopy});
  return true;
}

// Later chunks of the files put together here are repeats; marked once what
// they made is stored. A failure to mark costs at most a file shown twice.
void Consumption::MarkFilesAssembled() {
  for (const auto& [peer, transfer, damaged] : assembled_)
    if (auto st = MarkAssembled(ctx_.folders, *peer, transfer, damaged); !st)
      Log().Warn("ConsumeInboxFile: MarkAssembled", {ErrorField(st.error()), {"peer", peer->Uid}});
}

// Writes each attachment to its plain copy (Folders::PlainCopy); a file that cannot be
// written is passed over, a folder that cannot be made ends the consumption.
Result<bool> Consumption::WriteAttachments(const vesklib::UserMessage& msg, std::vector<std::string>& copyNames) {
  if (msg.files_size() == 0) return true;
  if (auto st = MkdirAll(ctx_.folders.files, 0700); !st) return FailStep("ReadMessage: MkdirAll", st.error());
  for (const auto& f : msg.files()) {
    // The sealed copy takes the same uuid, so the history finds this one.
    copyNames.push_back(NewUuid());
    plainCopies_.push_back(ctx_.folders.PlainCopy(copyNames.back(), f.filename()));
    (void)WriteFileAtomic(plainCopies_.back(), ToBytes(f.data()), 0600, true);
  }
  return true;
}

// A message to store: its overview line, its reception time, and the
// acknowledgement the contact asks for.
void Consumption::Keep(const PeerPtr& peer, vesklib::UserMessage msg, std::vector<std::string> copyNames,
                       std::vector<std::string> saved, std::vector<std::string> keptCopies) {
  lines_.messages.push_back({peer->Name, msg.data(), std::move(saved)});
  msg.mutable_status()->set_received(static_cast<uint64_t>(UnixNow()));
  if (peer->SendDeliveryAck && !msg.status().uuid().empty()) {
    Ack ack;
    ack.peer = peer;
    ack.msg = BuildAcknowledgement(*peer, msg.status().uuid(), msg.status().received());
    acks_.push_back(std::move(ack));
  }
  Touch(peer);
  received_.push_back(Received{peer, std::move(msg), {}, {}, nullptr, std::move(copyNames), std::move(keptCopies)});
}

// --- stage 3 ---

// Names each row's database and finds its password. A contact's first
// message names its database here; the insert makes it.
Result<bool> Consumption::AssignDatabases() {
  for (auto& r : received_) {
    if (r.peer->DbIds.empty()) {
      r.peer->DbIds = {NewUuid()};
      (void)id_.CreateFolder();
    }
    r.dbId = r.peer->DbIds.back();
    auto pw = passwords_.Of(*r.peer);
    if (!pw) return FailStep("ReadMessage: StoreMessage", pw.error());
    r.password = *pw;
  }
  return true;
}

// The rows and the public-key and shared-key layers of the acknowledgements,
// on all cores (one derivation each), and the index keys of the databases.
void Consumption::SealRowsAndAcks(std::vector<std::optional<Error>>& rowErrors) {
  const size_t rows = received_.size();
  rowErrors.assign(rows, std::nullopt);
  // Beside them, each database's index key, which the inserts need.
  std::map<std::string, const std::string*> databases;
  for (const auto& r : received_) databases.emplace(r.dbId, r.password);
  std::vector<std::pair<std::string, const std::string*>> keys(databases.begin(), databases.end());
  ParallelFor(rows + acks_.size() + keys.size(), [&](size_t i) {
    if (i >= rows + acks_.size()) {
      const auto& [dbId, password] = keys[i - rows - acks_.size()];
      prepareIndexKey(ctx_, dbId, *password);
      return;
    }
    if (i < rows) {
      Received& r = received_[i];
      auto sealed = sealMessage(ctx_, *r.peer, r.msg, *r.password, r.copyNames, r.keptCopies);
      if (!sealed) rowErrors[i] = sealed.error();
      else r.sealed = std::move(*sealed);
      return;
    }
    Ack& a = acks_[i - rows];
    auto inner = SealInnerLayers(*a.peer, a.msg);
    if (!inner) a.error = Error::wrap("sendDeliveryAck: BuildReceivedMessage", inner.error());
    else a.inner = std::move(*inner);
  });
}

// The ratchet layer of the acknowledgements, in order.
void Consumption::AddAckRatchetLayers() {
  for (auto& a : acks_) {
    if (a.error) continue;
    auto packed = SealRatchetLayer(*a.peer, a.inner);
    if (!packed) {
      a.error = Error::wrap("sendDeliveryAck: BuildReceivedMessage", packed.error());
      continue;
    }
    auto encoded = Encode(*packed);
    if (!encoded) {
      a.error = Error::wrap("sendDeliveryAck: Encode", encoded.error());
      continue;
    }
    a.encoded = std::move(*encoded);
    a.file = NewAckFile(ctx_.folders);
  }
}

void Consumption::DropFailedAcks() {
  for (const auto& a : acks_)
    if (a.error) Log().Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(*a.error), {"peer", a.peer->Uid}});
  std::erase_if(acks_, [](const Ack& a) { return a.error.has_value(); });
}

// Seals every row and acknowledgement; a row that cannot be sealed ends the
// consumption, an acknowledgement that cannot be is dropped with a warning.
Result<bool> Consumption::SealAll() {
  if (auto st = AssignDatabases(); !st) return st;
  std::vector<std::optional<Error>> rowErrors;
  SealRowsAndAcks(rowErrors);
  for (auto& e : rowErrors)
    if (e) return FailStep("ReadMessage: StoreMessage", *e);
  AddAckRatchetLayers();
  DropFailedAcks();
  return true;
}

// Each database's last row id before this file's rows.
Status Consumption::NoteRowFloors() {
  for (const auto& r : received_) {
    if (after_.contains(r.dbId)) continue;
    auto last = lastRowId(ctx_, r.dbId);
    if (!last) return Fail(last.error());
    after_[r.dbId] = *last;
  }
  return {};
}

std::vector<JournalAck> Consumption::JournalAcks() const {
  std::vector<JournalAck> acks;
  for (const auto& a : acks_) acks.push_back(JournalAck{a.peer, a.file, a.encoded});
  return acks;
}

Result<Bytes> Consumption::Journal() {
  PruneTouched();
  std::vector<JournalPeer> peers;
  for (const auto& peer : touched_) {
    auto pw = passwords_.Of(*peer);
    if (!pw) return Fail(pw.error());
    peers.push_back(JournalPeer{peer, *pw});
  }
  if (auto st = NoteRowFloors(); !st) return Fail(st.error());
  std::vector<JournalRow> rows;
  for (const auto& r : received_) rows.push_back(JournalRow{r.peer, r.dbId, after_[r.dbId], &r.sealed.row});
  return EncodeJournal(id_, peers, rows, JournalAcks(), assembled_);
}

// Makes the outcome durable and deletes the inbox file.
Result<InboxLines> Consumption::Commit(const std::string& inboxFile) {
  if (received_.empty() && acks_.empty()) {
    // Nothing to store exactly once: what changed is harmless to redo.
    StoreTouched();
    MarkFilesAssembled();
  } else {
    if (auto st = SealAll(); !st) return std::unexpected(st.error());
    auto journal = Journal();
    if (!journal) return FailStep("ReadMessage: StoreMessage", journal.error());
    // From here on the journal stands for the answer.
    if (auto st = ReplaceWithJournal(ctx_.folders, inboxFile, *journal); !st) {
      // A rename that went through before the folder sync failed left the
      // journal in place all the same.
      auto now = ReadFile(inboxFile);
      journaled_ = now && IsJournal(*now);
      return FailStep("ReadMessage: StoreMessage", st.error());
    }
    journaled_ = true;
    // The journal makes the files' rows now: a chunk delivered again from
    // here on is a repeat, even if this run stops before storing them.
    MarkFilesAssembled();
    std::vector<RowToInsert> rows;
    for (const auto& r : received_) rows.push_back(RowToInsert{r.dbId, &r.sealed.row, r.sealed.record.status().uuid(), r.password});
    auto ids = InsertRows(ctx_, rows, after_);
    if (!ids) return FailStep("ReadMessage: StoreMessage", ids.error());
    for (size_t i = 0; i < received_.size(); ++i)
      received_[i].peer->LastMessage = DbMessageToInternalUserMessage((*ids)[i], received_[i].dbId, received_[i].sealed.record);
    StoreTouched();
    QueueAcks(ctx_, JournalAcks(), /*skipQueued=*/false);
  }
  if (::unlink(inboxFile.c_str()) != 0) return FailStep("ReadMessage: Remove", PathError("remove", inboxFile, errno));
  return std::move(lines_);
}

// Where each of a contact's sending chains stands for its session: chains it
// has left behind (it keeps keys under them, nothing more) come first, then
// the chain it reads now, then chains it has not seen, which only a ratchet
// step after all of those can have started.
class ChainAges {
 public:
  explicit ChainAges(const Peer* peer) {
    if (!peer || peer->DrStateJson.empty()) return;
    auto state = DecodeDRState(peer->DrStateJson);
    if (!state) return;
    current_ = state->dhr;
    left_ = state->skipped.chains();
  }
  int Of(const Bytes& dh) const {
    if (!current_.empty() && dh == current_) return 1;
    return std::find(left_.begin(), left_.end(), dh) != left_.end() ? 0 : 2;
  }

 private:
  Bytes current_;
  std::vector<Bytes> left_;
};

// The chat entries in ratchet order. The entries of one contact whose
// headers decode take the places those entries held, ordered chain by chain
// and by message number within a chain; a chain the session knows goes
// before one it does not, and otherwise chains keep the server's order
// (arrival, which is sending order). Entries whose headers do not decode,
// and other contacts' entries, keep their places.
std::vector<const vesklib::PackedUserMessage*> RatchetOrder(Identity& id, const vesklib::FromServerMessage& answer) {
  struct Entry {
    size_t slot;       // its place in the answer
    DRHeader header;
    size_t chain = 0;  // per contact, in order of first appearance
  };
  std::vector<const vesklib::PackedUserMessage*> out;
  std::vector<Entry> entries;
  // Per destination: its decodable entries, and its chains by ratchet key.
  std::map<std::string, std::vector<size_t>> byDestination;
  std::map<std::string, std::map<Bytes, size_t>> chains;
  for (const auto& m : answer.chat()) {
    out.push_back(&m);
    if (m.dr_header().empty()) continue;
    auto h = DRHeader::FromJson(m.dr_header());
    if (!h) continue;
    auto& seen = chains[m.destination()];
    const size_t chain = seen.emplace(h->dh, seen.size()).first->second;
    byDestination[m.destination()].push_back(entries.size());
    entries.push_back(Entry{out.size() - 1, std::move(*h), chain});
  }
  const std::vector<const vesklib::PackedUserMessage*> given = out;
  for (const auto& [destination, mine] : byDestination) {
    std::vector<int> age(chains[destination].size(), 0);
    if (age.size() > 1) {
      PeerPtr peer = id.Peers.GetFromMyLookupKey(destination);
      ChainAges ages(peer.get());
      for (const auto& [dh, chain] : chains[destination]) age[chain] = ages.Of(dh);
    }
    std::vector<size_t> sorted = mine;
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
      const Entry& x = entries[a];
      const Entry& y = entries[b];
      return std::tuple(age[x.chain], x.chain, x.header.n) < std::tuple(age[y.chain], y.chain, y.header.n);
    });
    for (size_t k = 0; k < mine.size(); ++k) out[entries[mine[k]].slot] = given[entries[sorted[k]].slot];
  }
  return out;
}

}  // namespace

Result<InboxLines> ConsumeAnswer(const Context& ctx, const vesklib::FromServerMessage& answer,
                                     const std::string& inboxFile) {
  Identity& id = ctx.me;
  Consumption consumption(ctx);
  for (const vesklib::PackedUserMessage* packed : RatchetOrder(id, answer)) {
    // The one place contact records are read from the peer store.
    PeerPtr peer = id.Peers.GetFromMyLookupKey(packed->destination());
    if (!peer || peer->InvitationPending()) {
      // Handling what came before may finish an invitation: settle it first.
      if (auto st = consumption.Flush(); !st) return std::unexpected(st.error());
      peer = id.Peers.GetFromMyLookupKey(packed->destination());
    }
    if (!peer) {
      Log().Error("ConsumeInboxFile: no visible peer for that message, skipping", {{"destination", packed->destination()}});
      consumption.Warn("ReadMessage: a message for no known contact was dropped");
      continue;
    }
    if (peer->InvitationPending()) {
      if (auto st = consumption.Handle(peer, ProcessInboundStep3UserMessage(*peer, *packed)); !st)
        return std::unexpected(st.error());
      // Once it completed the contact, a repeat of it comes the ordinary way.
      if (PeerPtr done = id.Peers.GetFromMyLookupKey(packed->destination()); done && !done->InvitationPending())
        consumption.Note(done, ConsumedId(*done, *packed));
      continue;
    }
    consumption.Add(peer, *packed);
  }
  if (auto st = consumption.Flush(); !st) return std::unexpected(st.error());
  return consumption.Commit(inboxFile);
}

}  // namespace vesk::client::helpers
