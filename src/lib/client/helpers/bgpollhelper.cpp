#include "lib/client/helpers/bgpollhelper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/client/config.h"
#include "lib/client/drsession.h"
#include "lib/client/helpers/deliveryreceipt.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/kvstore.h"
#include "lib/client/messagestorage.h"
#include "lib/client/peermessages.h"
#include "lib/client/ratchet/state.h"
#include "lib/client/recordjson.h"
#include "lib/client/sendjobs.h"
#include "lib/client/servermessage.h"
#include "lib/client/storepaths.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/json.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

// Inbox names are nanosecond time stamps; within this process they strictly
// increase, so two answers in one nanosecond keep distinct names in arrival order.
int64_t NextInboxStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = UnixNanoNow(), prev = last.load();
  for (;;) {
    int64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

constexpr std::string_view kAnswerPrefix = ".inbox-";  // answers written beside the inbox: ".inbox-" + 12 + ".tmp"
constexpr std::string_view kAnswerSuffix = ".tmp";
constexpr size_t kAnswerNameLength = kAnswerPrefix.size() + 12 + kAnswerSuffix.size();

// Moves the whole answer `from` into the inbox under the first free name from
// `stamp` on. One rename that never replaces a file, so an answer lands under
// exactly one name even when two processes move it at once (the later finds
// it gone: ENOENT). Where the file system cannot rename that way (EINVAL), a
// link and an unlink do it when linkFallback is set.
Status MoveIntoInbox(const std::string& from, const std::string& inbox, int64_t stamp, bool linkFallback) {
  for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
    std::string name = JoinPath(inbox, std::to_string(stamp));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL || !linkFallback) return Fail(PathError("rename", name, errno));
    if (::link(from.c_str(), name.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    if (errno != EEXIST) return Fail(PathError("link", name, errno));
  }
  return Fail("inbox: no free file name");
}

// Writes the answer beside the inbox, then moves it in under a name no other
// file holds, so the inbox never shows a partial file nor loses an answer.
Status WriteInboxFile(const std::string& storagePath, const Bytes& data) {
  std::string tmp = JoinPath(storagePath, std::string(kAnswerPrefix) + RandomAlphanumeric(12) + std::string(kAnswerSuffix));
  if (auto st = WriteFileAtomic(tmp, data, 0644, /*force_mode=*/true); !st) return st;
  // Later stamps than any this process gave, so name order stays arrival order.
  auto st = MoveIntoInbox(tmp, JoinPath(storagePath, "inbox"), NextInboxStamp(), true);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Answers that a stopped poll left whole beside the inbox (WriteFileAtomic
// gives them their name only once complete) are moved in under the time they
// were written, which keeps their place among the others. An answer that a
// running poll is moving in at the same moment lands once, by whichever move
// comes first; without a rename that cannot replace, nothing is adopted.
void AdoptStrayAnswers(const std::string& storagePath) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(storagePath, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != kAnswerNameLength || !name.starts_with(kAnswerPrefix) || !name.ends_with(kAnswerSuffix)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    (void)MoveIntoInbox(e.path().string(), JoinPath(storagePath, "inbox"), written, false);
  }
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Identity* Me() { return GetConfig().GetIdentity(); }

// Posts the i-th request to the i-th pull server of the contact; answers are not read.
void PostToPullServers(const Peer& peer, const std::vector<Bytes>& requests) {
  int64_t timeout = GetConfig().HttpTimeOut;
  for (size_t i = 0; i < requests.size() && i < peer.ContactPullServers.size(); ++i)
    (void)HttpPostMessage(peer.ContactPullServers[i], requests[i], timeout);
}

void FinishInvitationAsInitiator(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto step3 = invitation::Step3InitiatorFinalizesInviteeAndCreatesContactCard(*enc);
  if (!step3 || !*step3 || (*step3)->empty()) return;
  Identity* id = Me();
  if (!id) return;
  PeerPtr peer = id->Peers.GetFromInvitationId(invitation.uuid());
  if (!peer) return;
  auto requests = invitation::Step3PostCard(peer->InvitationId);
  if (!requests) return;
  PostToPullServers(*peer, *requests);
}

void FinishInvitationAsInvitee(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto peer = invitation::Step4InviteeFinalizesInitiator(*enc);
  if (!peer || !*peer) return;
  auto requests = invitation::Step4PostConfirmation((*peer)->InvitationId);
  if (!requests) return;
  PostToPullServers(**peer, *requests);
}

bool IsAcknowledgement(const vesklib::UserMessage& m) {
  return m.data().empty() && m.has_status() && !m.status().uuid().empty() &&
         (m.status().received() != 0 || m.status().processed() != 0);
}

}  // namespace

StepResult<int64_t> PollServer(const std::string& storagePath, RequestsJob job, int64_t timeout, bool longPoll) {
  if (auto st = MkdirAll(JoinPath(storagePath, "inbox"), 0700); !st) return FailStep("CheckMessages: MkdirAll", st.error());
  if (job.LookupKeys.empty() || !job.Server) return 0;
  Server& server = *job.Server;

  vesklib::ToServerMessage request;
  if (server.UserKp) request.set_from(server.UserKp->Public);
  int64_t now = UnixNow();
  for (const auto& kp : job.LookupKeys) {
    auto* r = request.add_pull_request();
    r->set_lookup_key(kp.Public);
    r->set_send_timestamp(now);
  }
  if (server.PublicKey.empty()) {
    auto doc = HttpGetId(server.Url);
    if (!doc) return FailStep("CheckMessages: HttpGetId", doc.error());
    auto it = doc->find("publicKey");
    server.PublicKey = it == doc->end() ? "" : it->second;
  }
  if (longPoll) request.set_timeout(timeout);
  AttachDeliveryReceipt(storagePath, server, request);

  auto sealed = ProcessOutboundMessage(server, request);
  if (!sealed) return FailStep("CheckMessages: ProcessOutboundMessage", sealed.error());
  auto answer = HttpPostMessage(server.Url, *sealed, timeout);
  if (!answer) return FailStep("CheckMessages: httpPostMessage", answer.error());
  auto opened = ProcessInboundServerResponse(server, *answer);
  if (!opened) return FailStep("CheckMessages: ProcessInboundServerResponse", opened.error());

  if (opened->chat_size() > 0 || (opened->has_invitation() && opened->invitation().step() == 3)) {
    auto enc = Encode(*opened);
    if (!enc) return FailStep("CheckMessages: protobuf marshal", enc.error());
    if (auto st = WriteInboxFile(storagePath, *enc); !st) return FailStep("CheckMessages: WriteFile", st.error());
    // Not confirming is safe (the answer comes again), so a failure here is not the poll's.
    (void)KeepDeliveryReceipt(storagePath, server, *opened);
  }
  return static_cast<int64_t>(opened->chat_size());
}

int64_t LongPollAllServerJobs(const std::string& storagePath, const std::vector<RequestsJob>& jobs, int64_t timeout,
                              bool) {
  if (jobs.empty()) return 0;
  // Shared with tasks that may outlive this call.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int64_t> values;
    size_t running = 0;
  };
  auto q = std::make_shared<Queue>();
  q->running = jobs.size();
  for (const auto& job : jobs) {
    std::thread([q, storagePath, job, timeout] {
      auto n = PollServer(storagePath, job, timeout, true);
      std::lock_guard lock(q->mu);
      if (n && *n > 0) q->values.push_back(*n);
      --q->running;
      q->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(q->mu);
  q->cv.wait(lock, [&] { return !q->values.empty() || q->running == 0; });
  return q->values.empty() ? 0 : q->values.front();
}

std::vector<std::string> ListInbox(const std::string& storagePath) {
  AdoptStrayAnswers(storagePath);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(storagePath, "inbox"), ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Consumption of one inbox file, in three stages:
//
//  1. Walk the chat entries in ratchet order and peel each one's ratchet
//     layer at once (cheap, and it must go in order). What remains of an
//     entry, the shared-key layer (one S2K derivation) and the public-key
//     layer, does not depend on the other entries.
//  2. Open those remains on all cores, then handle the opened messages one
//     by one in entry order (invitations, acknowledgements, files written,
//     overview lines). A contact whose
//     invitation is pending, or a destination no contact has, first settles
//     everything before it, since finishing an invitation changes contacts.
//  3. Commit the file: seal the rows to store (one S2K each, on all cores) and
//     the delivery acknowledgements, then make the file's outcome durable
//     through a journal (below), insert the rows in one transaction per
//     database, store each changed contact record once, queue the
//     acknowledgements and delete the file.
//
// The journal. A message must be stored exactly once: never lost once its
// ratchet step is stored, never opened again into a second row once its row
// is stored. The rows (SQLite) and the contact's ratchet state (LMDB) cannot
// be committed together, so before either is written the inbox file itself
// is replaced, atomically, by a journal of the outcome: the sealed rows, each
// changed contact record sealed as it will be stored, and the sealed
// acknowledgements. From then on the server's answer is gone and the journal
// alone is replayed, by the next consumption of the same file name if this
// one stops: rows whose exact octets are already in the database are not
// inserted again (sealed rows never repeat), a contact record is put back
// only when the stored one is still the one the journal replaced (so a later
// store, by this run or another command, is never undone), and an
// acknowledgement is queued only when its outbox file is not in the queue
// yet. The journal holds nothing in clear: rows and records are sealed with
// the contact's database password, acknowledgements are sealed for the
// contact. A file that stores no message and queues no acknowledgement needs
// no journal: what it changes (acknowledgements applied to stored rows, the
// ratchet) is idempotent or harmless to redo.

const Logger& Log() { return HelpersLogger(); }

constexpr std::string_view kJournalMagic = "VESKJRNL\n";  // no proto3 encoding starts with 'V' (field 10, wire type 6)

bool IsJournal(const Bytes& content) {
  return content.size() >= kJournalMagic.size() &&
         std::equal(kJournalMagic.begin(), kJournalMagic.end(), content.begin());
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

// The stored (sealed) record of a contact as the peer store holds it now;
// empty when there is none.
Bytes StoredRecord(const Identity& id, const std::string& uid) {
  auto folder = StoreFolder(id.Peers.DbFile);
  if (!folder) return {};
  auto db = KvStore::Open(*folder);
  if (!db) return {};
  auto value = (*db)->Get(RecordKey(uid));
  return value ? std::move(*value) : Bytes{};
}

// True when the send queue of `queue` already holds a job for file.
bool Queued(const std::string& storagePath, const std::string& queue, const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(sendQueueDbPath(storagePath, queue), ec)) return false;
  auto db = openOrCreateSendQueue(sendQueueDbPath(storagePath, queue));
  if (!db) return false;
  auto stmt = prepareStatement(db->get(), "SELECT 1 FROM queue WHERE file = ? LIMIT 1");
  if (!stmt || !bindText(db->get(), stmt->get(), 1, file)) return false;
  return sqlite3_step(stmt->get()) == SQLITE_ROW;
}

// The contact's pull servers that load from the server store, in order; each
// contact's are loaded once per consumption (each load costs a derivation).
class ServerCache {
 public:
  const std::vector<Server>& For(const Peer& peer) {
    auto it = byUid_.find(peer.Uid);
    if (it != byUid_.end()) return it->second;
    std::vector<Server> servers;
    if (Identity* id = Me()) {
      for (const auto& uid : peer.ContactPullServers)
        if (auto srv = id->MessageServers.LoadServer(uid)) servers.push_back(std::move(*srv));
    }
    return byUid_.emplace(peer.Uid, std::move(servers)).first->second;
  }

 private:
  std::map<std::string, std::vector<Server>> byUid_;
};

// A message to store, as handled; sealed at commit.
struct Received {
  PeerPtr peer;
  vesklib::UserMessage msg;
  SealedMessage sealed;
  std::string dbId;
  const std::string* password = nullptr;
};

// A delivery acknowledgement to send back, sealed at commit.
struct Ack {
  PeerPtr peer;
  vesklib::UserMessage msg;
  Bytes payload, signature;  // the public-key and shared-key layers
  std::optional<Error> error;
  Bytes encoded;             // the sealed PackedUserMessage
  std::string file;
};

// A chat entry whose ratchet layer is off, waiting for the rest.
struct Pending {
  PeerPtr peer;
  Bytes payload;
  Bytes signature;
  std::optional<Error> error;  // the first layer that failed
  vesklib::UserMessage msg;
};

class Consumption {
 public:
  Consumption(Identity& id, std::string storagePath) : id_(id), storagePath_(std::move(storagePath)) {}

  // Stage 1 for one entry of a contact whose invitation is complete.
  void Add(const PeerPtr& peer, const vesklib::PackedUserMessage& packed) {
    Pending p{peer, ToBytes(packed.payload()), ToBytes(packed.signature()), std::nullopt, {}};
    // The ratchet layer, exactly as ProcessInboundUserMessage removes it.
    if (!peer->DrRootKey.empty() && !packed.dr_header().empty()) {
      auto plain = [&]() -> Result<Bytes> {
        auto session = peer->GetDRSession();
        if (!session) return std::unexpected(session.error());
        auto header = DRHeader::FromJson(packed.dr_header());
        if (!header) return std::unexpected(header.error());
        return session->Decrypt(*header, p.payload);
      }();
      if (!plain) p.error = plain.error();
      else p.payload = std::move(*plain);
    }
    pending_.push_back(std::move(p));
  }

  // Stage 2: opens what Add collected, on all cores, and handles it in order.
  StepResult<bool> Flush() {
    ParallelFor(pending_.size(), [&](size_t i) {
      Pending& p = pending_[i];
      if (p.error) return;
      auto opened = [&]() -> Result<vesklib::UserMessage> {
        auto inner = SymDecryptPayload(*p.peer, p.payload);
        if (!inner) return std::unexpected(inner.error());
        auto encoded = AsymDecryptMessage(*p.peer, *inner, p.signature);
        if (!encoded) return std::unexpected(encoded.error());
        return DeserializeUserMessage(*p.peer, *encoded);
      }();
      if (!opened) p.error = opened.error();
      else p.msg = std::move(*opened);
    });
    std::vector<Pending> batch = std::move(pending_);
    pending_.clear();
    for (auto& p : batch) {
      Result<vesklib::UserMessage> opened = p.error ? Result<vesklib::UserMessage>(std::unexpected(*p.error))
                                                    : Result<vesklib::UserMessage>(std::move(p.msg));
      if (auto st = Handle(p.peer, std::move(opened)); !st) return st;
    }
    return true;
  }

  // Handles one opened (or failed) entry by its kind; storing and
  // acknowledging messages is left to Commit.
  StepResult<bool> Handle(const PeerPtr& peer, Result<vesklib::UserMessage> opened) {
    if (!opened) {
      Log().Error("ReadMessage: ProcessInboundUserMessage" + opened.error().text(), {ErrorField(opened.error())});
      return true;
    }
    vesklib::UserMessage& msg = *opened;
    if (msg.has_invitation() && msg.invitation().step() == 3) {
      FinishInvitationAsInvitee(msg.invitation());
      return true;
    }
    if (msg.has_invitation() && msg.invitation().step() == 4) {
      // Opening advanced the ratchet: keep it so the next message opens.
      if (!peer->DrRootKey.empty()) Touch(peer);
      return true;
    }
    if (IsAcknowledgement(msg)) {
      auto pass = GetConfig().GetMemPass();
      if (auto st = UpdateMessageAck(*peer, msg.status().uuid(), msg.status().received(), msg.status().processed(),
                                     pass ? *pass : std::string());
          !st)
        Log().Warn("ConsumeInboxFile: UpdateMessageAck", {ErrorField(st.error()), {"uuid", msg.status().uuid()}});
      if (pass) Wipe(*pass);
      if (!peer->DrRootKey.empty()) Touch(peer);
      return true;
    }

    if (msg.files_size() > 0) {
      std::string filesDir = JoinPath(storagePath_, "files");
      if (auto st = MkdirAll(filesDir, 0700); !st) return FailStep("ReadMessage: MkdirAll", st.error());
      for (const auto& f : msg.files()) {
        std::string name = BaseName(f.filename());
        (void)WriteFileAtomic(JoinPath(filesDir, NewUuid() + "_" + name), AsBytes(f.data()), 0600, true);
      }
    }
    lines_.messages.push_back(peer->Name + " > " + msg.data());
    msg.mutable_status()->set_received(static_cast<uint64_t>(UnixNow()));
    if (peer->SendDeliveryAck && !msg.status().uuid().empty()) {
      Ack ack;
      ack.peer = peer;
      ack.msg = BuildSimpleUserMessage(*peer, {});
      ack.msg.mutable_status()->set_uuid(msg.status().uuid());
      ack.msg.mutable_status()->set_received(msg.status().received());
      acks_.push_back(std::move(ack));
    }
    Touch(peer);
    received_.push_back(Received{peer, std::move(msg), {}, {}, nullptr});
    return true;
  }

  // Stage 3: makes the outcome durable and deletes the inbox file.
  StepResult<InboxLines> Commit(const std::string& inboxFile);

 private:
  void Touch(const PeerPtr& peer) {
    if (std::find(touched_.begin(), touched_.end(), peer) == touched_.end()) touched_.push_back(peer);
  }
  void StoreTouched() {
    for (const auto& peer : touched_)
      if (auto st = id_.Peers.StorePeer(peer); !st)
        Log().Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});
  }
  StepResult<bool> SealAll();
  Result<Bytes> Journal();

  Identity& id_;
  std::string storagePath_;
  std::vector<Pending> pending_;
  std::vector<Received> received_;
  std::vector<Ack> acks_;
  std::vector<PeerPtr> touched_;  // contacts to store, in first-touch order
  std::map<std::string, int64_t> after_;  // per database, the last row id before this file's rows
  Passwords passwords_;
  InboxLines lines_;
};

// Seals every row and acknowledgement; a row that cannot be sealed ends the
// consumption, an acknowledgement that cannot be is dropped with a warning.
StepResult<bool> Consumption::SealAll() {
  for (auto& r : received_) {
    if (r.peer->DbIds.empty()) {
      // The contact's first message: its database is named here and made by the insert.
      r.peer->DbIds = {NewUuid()};
      (void)id_.CreateFolder();
    }
    r.dbId = r.peer->DbIds.back();
    auto pw = passwords_.Of(*r.peer);
    if (!pw) return FailStep("ReadMessage: StoreMessage", pw.error());
    r.password = *pw;
  }
  std::vector<std::optional<Error>> rowErrors(received_.size());
  const size_t rows = received_.size();
  ParallelFor(rows + acks_.size(), [&](size_t i) {
    if (i < rows) {
      Received& r = received_[i];
      auto sealed = sealMessage(*r.peer, r.msg, *r.password);
      if (!sealed) rowErrors[i] = sealed.error();
      else r.sealed = std::move(*sealed);
      return;
    }
    Ack& a = acks_[i - rows];
    auto encoded = SerializeUserMessage(*a.peer, a.msg);
    if (!encoded) {
      a.error = encoded.error();
      return;
    }
    auto asym = AsymEncryptMessage(*a.peer, *encoded);
    if (!asym) {
      a.error = asym.error();
      return;
    }
    auto payload = SymEncryptPayload(*a.peer, asym->Data);
    if (!payload) {
      a.error = payload.error();
      return;
    }
    a.payload = std::move(*payload);
    a.signature = std::move(asym->Signature);
  });
  for (auto& e : rowErrors)
    if (e) return FailStep("ReadMessage: StoreMessage", *e);

  // The ratchet layer of the acknowledgements, in order, as ProcessOutboundUserMessage adds it.
  for (auto& a : acks_) {
    if (a.error) continue;
    vesklib::PackedUserMessage packed;
    if (a.peer->DrRootKey.empty()) {
      packed = PackUserMessage(*a.peer, a.payload, a.signature);
    } else {
      auto session = a.peer->GetDRSession();
      if (!session) {
        a.error = session.error();
        continue;
      }
      auto dr = session->Encrypt(a.payload);
      if (!dr) {
        a.error = dr.error();
        continue;
      }
      packed = PackUserMessage(*a.peer, dr->ciphertext, a.signature);
      packed.set_dr_header(dr->header.ToJson());
    }
    auto encoded = Encode(packed);
    if (!encoded) {
      a.error = Error::wrap("sendDeliveryAck: Encode", encoded.error());
      continue;
    }
    a.encoded = std::move(*encoded);
    a.file = JoinPath(JoinPath(storagePath_, "outbox"), "ack_" + NewUuid());
  }
  for (auto& a : acks_) {
    if (!a.error) continue;
    Error e = a.error->text().starts_with("sendDeliveryAck: ") ? *a.error
                                                                : Error::wrap("sendDeliveryAck: BuildReceivedMessage", *a.error);
    Log().Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(e), {"peer", a.peer->Uid}});
  }
  std::erase_if(acks_, [](const Ack& a) { return a.error.has_value(); });
  return true;
}

// The journal text: every changed contact record sealed as it will be
// stored, with the digest of the record it replaces; the rows with their
// database and the last row id before them; the acknowledgements.
Result<Bytes> Consumption::Journal() {
  OrderedJson peers = OrderedJson::array();
  for (const auto& peer : touched_) {
    auto pw = passwords_.Of(*peer);
    if (!pw) return Fail(pw.error());
    auto text = MarshalPeer(*peer);
    if (!text) return Fail(text.error());
    Bytes plain = ToBytes(*text);
    Wipe(*text);
    auto sealed = SymEncrypt(**pw, plain);
    Wipe(plain.data(), plain.size());
    if (!sealed) return Fail(sealed.error());
    OrderedJson p;
    p["uid"] = peer->Uid;
    p["before"] = Base64Encode(Sha256(StoredRecord(id_, peer->Uid)));
    p["after"] = Base64Encode(*sealed);
    peers.push_back(std::move(p));
  }
  OrderedJson rows = OrderedJson::array();
  for (const auto& r : received_) {
    if (!after_.contains(r.dbId)) {
      auto last = lastRowId(r.dbId);
      if (!last) return Fail(last.error());
      after_[r.dbId] = *last;
    }
    OrderedJson row;
    row["peer"] = r.peer->Uid;
    row["db"] = r.dbId;
    row["after"] = after_[r.dbId];
    row["row"] = Base64Encode(r.sealed.row);
    rows.push_back(std::move(row));
  }
  OrderedJson acks = OrderedJson::array();
  for (const auto& a : acks_) {
    OrderedJson ack;
    ack["peer"] = a.peer->Uid;
    ack["file"] = a.file;
    ack["packed"] = Base64Encode(a.encoded);
    acks.push_back(std::move(ack));
  }
  OrderedJson j;
  j["version"] = 1;
  j["peers"] = std::move(peers);
  j["rows"] = std::move(rows);
  j["acks"] = std::move(acks);
  auto text = DumpJson(j);
  if (!text) return Fail(text.error());
  Bytes out(kJournalMagic.begin(), kJournalMagic.end());
  out.insert(out.end(), text->begin(), text->end());
  return out;
}

// Puts the journal in place of the inbox file in one rename. It is written
// beside the inbox, as answers are, so that a stop halfway leaves nothing in
// the inbox folder itself.
Status ReplaceWithJournal(const std::string& storagePath, const std::string& inboxFile, const Bytes& journal) {
  std::string tmp = JoinPath(storagePath, ".journal-" + RandomAlphanumeric(12) + ".tmp");
  if (auto st = WriteFileAtomic(tmp, journal, 0600, /*force_mode=*/true); !st) return st;
  if (::rename(tmp.c_str(), inboxFile.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", inboxFile, err));
  }
  // The rename itself must last before anything it stands for is written.
  std::string inbox = inboxFile.substr(0, inboxFile.find_last_of('/'));
  int dfd = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("open", inbox, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(PathError("sync", inbox, err));
  return {};
}

// Inserts rows (database id, sealed row) grouped by database, each
// database's in their order, every one only once (insertSealedRows); the
// row ids, in the order given.
Result<std::vector<int64_t>> InsertRows(const std::vector<std::pair<std::string, const Bytes*>>& rows,
                                        const std::map<std::string, int64_t>& after) {
  std::map<std::string, std::vector<size_t>> byDb;
  for (size_t i = 0; i < rows.size(); ++i) byDb[rows[i].first].push_back(i);
  std::vector<int64_t> ids(rows.size(), 0);
  for (const auto& [dbId, indexes] : byDb) {
    std::vector<Bytes> sealed;
    for (size_t i : indexes) sealed.push_back(*rows[i].second);
    auto it = after.find(dbId);
    auto got = insertSealedRows(dbId, sealed, it == after.end() ? 0 : it->second);
    if (!got) return Fail(got.error());
    for (size_t k = 0; k < indexes.size(); ++k) ids[indexes[k]] = (*got)[k];
  }
  return ids;
}

StepResult<InboxLines> Consumption::Commit(const std::string& inboxFile) {
  if (received_.empty() && acks_.empty()) {
    StoreTouched();
  } else {
    if (auto st = SealAll(); !st) return std::unexpected(st.error());
    auto journal = Journal();
    if (!journal) return FailStep("ReadMessage: StoreMessage", journal.error());
    // From here on the journal stands for the answer (see above).
    if (auto st = ReplaceWithJournal(storagePath_, inboxFile, *journal); !st)
      return FailStep("ReadMessage: StoreMessage", st.error());
    std::vector<std::pair<std::string, const Bytes*>> rows;
    for (const auto& r : received_) rows.emplace_back(r.dbId, &r.sealed.row);
    auto ids = InsertRows(rows, after_);
    if (!ids) return FailStep("ReadMessage: StoreMessage", ids.error());
    for (size_t i = 0; i < received_.size(); ++i)
      received_[i].peer->LastMessage = DbMessageToInternalUserMessage((*ids)[i], received_[i].dbId, received_[i].sealed.record);
    StoreTouched();
    ServerCache servers;
    for (const auto& a : acks_)
      if (auto st = queueDeliveryAck(storagePath_, *a.peer, a.file, a.encoded, servers.For(*a.peer)); !st)
        Log().Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(st.error()), {"peer", a.peer->Uid}});
  }
  if (::unlink(inboxFile.c_str()) != 0) return FailStep("ReadMessage: Remove", PathError("remove", inboxFile, errno));
  return std::move(lines_);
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

// Replays the journal that a stopped consumption left in place of an inbox
// file, then deletes it. Every step is a no-op when already done (see the
// journal's description above). The overview lines of the stored messages are
// rebuilt from their rows: the stopped run printed none of them.
StepResult<InboxLines> ReplayJournal(const std::string& inboxFile, const Bytes& content, Identity& id,
                                     const std::string& storagePath) {
  auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(content.data()) + kJournalMagic.size(),
                                           content.size() - kJournalMagic.size()));
  if (!parsed || !parsed->is_object()) return FailStep("ReadMessage: Unmarshal FromServerMessage",
                                                       parsed ? Error("journal: not an object") : parsed.error());
  const Json& j = *parsed;
  auto list = [&](const char* key) -> const Json& {
    static const Json empty = Json::array();
    const Json* v = FindKey(j, key);
    return v && v->is_array() ? *v : empty;
  };

  // Contact records: put back where the store still holds the replaced one.
  std::vector<PeerPtr> restored;
  for (const Json& p : list("peers")) {
    auto uid = JsonString(p, "uid");
    auto before = JsonBytes(p, "before");
    auto after = JsonBytes(p, "after");
    if (!uid || !before || !after) return FailStep("ReadMessage: Unmarshal FromServerMessage", Error("journal: bad contact"));
    PeerPtr peer = id.Peers.GetFromUid(*uid);
    if (!peer || Sha256(StoredRecord(id, *uid)) != *before) continue;
    auto pw = peer->GetDbPassword();
    if (!pw) return FailStep("ReadMessage: StoreMessage", pw.error());
    WipedString password(std::move(*pw));
    auto plain = SymDecrypt(password.str(), *after);
    if (!plain) return FailStep("ReadMessage: StoreMessage", plain.error());
    WipedString text(ToString(*plain));
    Wipe(plain->data(), plain->size());
    auto record = UnmarshalPeer(text.str());
    if (!record) return FailStep("ReadMessage: StoreMessage", record.error());
    auto mem = GetConfig().GetMemPass();
    const bool own = !mem || *mem != password.str();
    if (mem) Wipe(*mem);
    *peer = std::move(*record);
    if (own) peer->SetDbPassword(password.str());
    restored.push_back(peer);
  }

  // Rows: inserted unless already there, then opened again for their lines.
  std::vector<Received> received;
  std::map<std::string, int64_t> after;
  for (const Json& r : list("rows")) {
    auto uid = JsonString(r, "peer");
    auto db = JsonString(r, "db");
    auto row = JsonBytes(r, "row");
    const Json* floor = FindKey(r, "after");
    if (!uid || !db || !row || !floor || !floor->is_number_integer())
      return FailStep("ReadMessage: Unmarshal FromServerMessage", Error("journal: bad row"));
    Received rec;
    rec.peer = id.Peers.GetFromUid(*uid);
    rec.dbId = *db;
    rec.sealed.row = std::move(*row);
    if (!after.contains(*db)) after[*db] = floor->get<int64_t>();
    received.push_back(std::move(rec));
  }
  std::vector<bool> readable(received.size(), false);
  ParallelFor(received.size(), [&](size_t i) {
    Received& r = received[i];
    if (!r.peer) return;
    auto pw = r.peer->GetDbPassword();
    if (!pw) return;
    WipedString password(std::move(*pw));
    auto plain = SymDecrypt(password.str(), r.sealed.row);
    if (plain && Decode(*plain, r.sealed.record)) readable[i] = true;
  });
  std::vector<std::pair<std::string, const Bytes*>> rows;
  for (const auto& r : received) rows.emplace_back(r.dbId, &r.sealed.row);
  auto ids = InsertRows(rows, after);
  if (!ids) return FailStep("ReadMessage: StoreMessage", ids.error());
  InboxLines lines;
  for (size_t i = 0; i < received.size(); ++i) {
    if (!readable[i]) continue;
    Received& r = received[i];
    lines.messages.push_back(r.peer->Name + " > " + r.sealed.record.data());
    // Contacts stored after the journal already have their last message.
    if (std::find(restored.begin(), restored.end(), r.peer) != restored.end())
      r.peer->LastMessage = DbMessageToInternalUserMessage((*ids)[i], r.dbId, r.sealed.record);
  }
  for (const auto& peer : restored)
    if (auto st = id.Peers.StorePeer(peer); !st)
      Log().Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});

  // Acknowledgements not queued yet.
  ServerCache servers;
  for (const Json& a : list("acks")) {
    auto uid = JsonString(a, "peer");
    auto file = JsonString(a, "file");
    auto packed = JsonBytes(a, "packed");
    if (!uid || !file || !packed) continue;
    PeerPtr peer = id.Peers.GetFromUid(*uid);
    if (!peer || Queued(storagePath, peer->Uid, *file)) continue;
    if (auto st = queueDeliveryAck(storagePath, *peer, *file, *packed, servers.For(*peer)); !st)
      Log().Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(st.error()), {"peer", peer->Uid}});
  }
  if (::unlink(inboxFile.c_str()) != 0) return FailStep("ReadMessage: Remove", PathError("remove", inboxFile, errno));
  return lines;
}

}  // namespace

StepResult<InboxLines> ConsumeInboxFile(const std::string& messageFilename) {
  auto content = ReadFile(messageFilename);
  if (!content) return FailStep("ReadMessage: ReadFile", content.error());
  Identity* id = Me();
  if (IsJournal(*content)) {
    if (!id) return FailStep("ReadMessage: Identity", Error("no identity loaded"));
    return ReplayJournal(messageFilename, *content, *id, JoinPath(GetConfig().StoragePath, id->Uuid));
  }
  vesklib::FromServerMessage answer;
  if (auto st = Decode(*content, answer); !st) return FailStep("ReadMessage: Unmarshal FromServerMessage", st.error());

  if (!id) return FailStep("ReadMessage: Identity", Error("no identity loaded"));
  std::string storagePath = JoinPath(GetConfig().StoragePath, id->Uuid);

  if (answer.has_invitation()) FinishInvitationAsInitiator(answer.invitation());

  // Ratchet order: within what decodes, lower message numbers first.
  std::vector<std::pair<const vesklib::PackedUserMessage*, std::optional<uint32_t>>> entries;
  for (const auto& m : answer.chat()) {
    std::optional<uint32_t> n;
    if (!m.dr_header().empty())
      if (auto h = DRHeader::FromJson(m.dr_header())) n = h->n;
    entries.emplace_back(&m, n);
  }
  // Insertion sort: stable and only moves an entry past decodable, larger numbers.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0; --j) {
      auto& a = entries[j - 1];
      auto& b = entries[j];
      if (a.second && b.second && *b.second < *a.second) std::swap(a, b);
      else break;
    }
  }

  Consumption consumption(*id, storagePath);
  for (const auto& [packed, n] : entries) {
    PeerPtr peer = id->Peers.GetFromMyLookupKey(packed->destination());
    if (!peer || peer->InvitationPending()) {
      // Handling what came before may finish an invitation: settle it first.
      if (auto st = consumption.Flush(); !st) return std::unexpected(st.error());
      peer = id->Peers.GetFromMyLookupKey(packed->destination());
    }
    if (!peer) {
      Log().Error("ConsumeInboxFile: no visible peer for that message, skipping", {{"destination", packed->destination()}});
      continue;
    }
    if (peer->InvitationPending()) {
      if (auto st = consumption.Handle(peer, ProcessInboundStep3UserMessage(*peer, *packed)); !st)
        return std::unexpected(st.error());
      continue;
    }
    consumption.Add(peer, *packed);
  }
  if (auto st = consumption.Flush(); !st) return std::unexpected(st.error());
  return consumption.Commit(messageFilename);
}

}  // namespace vesk::client::helpers
