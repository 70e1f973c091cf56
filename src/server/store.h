// Store: the message server's durable state in one SQLite database (WAL,
// busy time-out 5000 ms): sealed messages filed by lookup key, posted
// invitations by short code, and invitees' answers by invitation id (an
// answered invitation's code finds nothing). A
// change is on disk (its log synced) before the call that made it returns,
// so neither a restart nor a power cut loses what was acknowledged. Calls
// that change something at the same time share one sync (group commit).
//
// Collection is two-phase: Claim marks what an answer will carry, Finish
// forgets it once the answer is sealed, Release hands it back otherwise; a
// restart releases every claim. For a client that confirms what it stored
// (a Receipt), the claim outlives the answer: its next poll names the token
// of the last answer it stored, which is then forgotten, while anything else
// it was sent is handed out again. Thread-safe: one connection behind a mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/sqlitedb.h"
#include "lib/util/encoding.h"
#include "lib/util/time.h"

namespace vesk::server {

struct StoredInvitation {
  std::string shortcode;
  std::string uuid;
  std::string tempKey;  // the initiator's temporary public key
  Bytes payload;        // the compact payload, as posted
  int64_t expires = 0;  // unix seconds
};

struct StoredAnswer {
  std::string uuid;
  std::string tempKey;  // empty when the invitation was not posted here
  std::string from;     // the invitee's identity key
  Bytes payload;        // encoded PackedUserMessage
  int64_t expires = 0;
};

// What one answer to a poll carries.
struct Claim {
  uint64_t token = 0;
  bool awaiting = false;               // kept until the client's receipt names token
  std::vector<Bytes> messages;        // encoded PackedUserMessage, oldest first
  std::optional<StoredAnswer> answer;  // an invitation answer not yet handed out
  bool empty() const { return messages.empty() && !answer; }
};

// What a confirming client says on a poll: the token of the last answer it
// stored (0: none yet).
struct Receipt {
  bool confirms = false;
  uint64_t stored = 0;
  bool settle = true;  // false: only claim (a long poll looking again)
};

// Limits on bound lookup keys; 0: no limit.
struct BindLimits {
  uint64_t perAddress = 0;  // bound from one client address
  uint64_t total = 0;       // bound in all
};

// Per-destination limits on what waits; 0: no limit.
struct Quota {
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

class Store {
 public:
  enum class AnswerPut { kStored, kSame, kTaken };
  enum class BindVerdict { kBound, kAddressFull, kFull };
  struct Usage {
    uint64_t messages = 0;
    uint64_t bytes = 0;
  };

  // Opens (creating) the database file and releases claims left by an earlier
  // run. Lookup keys an older version bound by their text are bound by their
  // fingerprint instead, as used at `now`.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, int64_t now = UnixNow());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Files every (destination, encoded message) pair, all or none. Fails
  // with kind kLimit when a destination would hold more than quota allows.
  Status PutMessages(const std::vector<std::pair<std::string, Bytes>>& messages, int64_t now,
                     const Quota& quota = {});

  // Claims, for any of `keys`, the waiting messages in arrival order until
  // their total size passes maxBytes (at least one), and the oldest answer
  // not yet handed out whose temporary key is among them.
  // With a receipt, first settles what the client was sent before (above).
  Result<Claim> ClaimFor(const std::vector<std::string>& keys, size_t maxBytes, int64_t now,
                         const Receipt& receipt = {});
  // The answer was sealed: forget the messages, mark the answer handed out
  // (nothing for an awaiting claim: the receipt does it).
  Status Finish(const Claim& claim);
  // The answer could not be sent: make everything collectable again.
  Status Release(const Claim& claim);

  // Keeps an invitation under a fresh short code of codeLen alphanumerics.
  // Fails with kind kLimit when every attempt collides.
  Result<std::string> PutInvitation(size_t codeLen, const std::string& uuid, const std::string& tempKey,
                                    const Bytes& passwordDigest, const Bytes& payload, int64_t expires, int64_t now);
  // The live invitation under shortcode whose password digest matches, if
  // any and not yet answered (no answer kept for its id). Changes nothing:
  // it is found again until answered or expired.
  Result<std::optional<StoredInvitation>> FindInvitation(const std::string& shortcode, const Bytes& passwordDigest,
                                                         int64_t now);
  // The temporary key and expiry of the live invitation with this id, if any.
  Result<std::optional<StoredInvitation>> InvitationByUuid(const std::string& uuid, int64_t now);

  // Keeps the first answer for an invitation id; a later different one is
  // kTaken and changes nothing, the same one again is kSame.
  Result<AnswerPut> PutAnswer(const StoredAnswer& answer);
  Result<std::optional<StoredAnswer>> GetAnswer(const std::string& uuid, int64_t now);

  // Which of the lookup keys named by these fingerprints (KeyIdentity) are
  // bound (polled once with their owner's proof; from then on only a proven
  // poll collects under them), each with when it was last marked used.
  Result<std::map<std::string, int64_t>> BoundAmong(const std::vector<std::string>& fingerprints);
  // Whether a binding last marked used at `used` is due for its mark at now.
  static bool UseMarkDue(int64_t used, int64_t now);
  // Binds the keys of fingerprints for a poll from address, all or none
  // (kAddressFull, kFull: the new ones would pass a limit); those bound
  // already are marked used at now (at most once a day: no write per poll).
  Result<BindVerdict> Bind(const std::vector<std::string>& fingerprints, const std::string& address, int64_t now,
                           const BindLimits& limits = {});

  // The replay guard's record, so that a restart forgets no request it
  // accepted. RememberRequest commits without waiting for the disk: the
  // request's own change, or Flush, makes it durable before its answer goes.
  Status RememberRequest(const Bytes& digest, int64_t expires);
  Status ForgetRequest(const Bytes& digest);
  Result<std::vector<std::pair<Bytes, int64_t>>> RememberedRequests(int64_t now);
  // Waits until everything committed so far is on disk.
  Status Flush();

  // Drops invitations, answers and remembered requests that expired before
  // now, and bindings last used before bindingsUnusedBefore.
  Status Purge(int64_t now, int64_t bindingsUnusedBefore = INT64_MIN);

  // What waits for destination.
  Result<Usage> UsageOf(const std::string& destination);
  // Number of waiting messages (for tests and diagnostics).
  Result<int64_t> CountMessages();

 private:
  Store(SqliteDb db, std::string logPath) : db_(std::move(db)), logPath_(std::move(logPath)) {}
  sqlite3* db() const { return db_.get(); }
  // Runs body under the mutex; when it wrote anything, waits until that is
  // on disk before returning body's result.
  template <class F>
  auto Durably(F&& body) -> decltype(body());
  // Waits until the log holds write number `write` on disk, syncing it
  // unless a sync under way already covers it.
  Status AwaitDurable(uint64_t write);
  Status SyncLog();
  // Runs each of sqls with ?1 bound to value, in one transaction, durably.
  Status RunEach(std::initializer_list<const char*> sqls, int64_t value, const char* what);
  // Settles a receipt inside ClaimFor's transaction; true when anything changed.
  Result<bool> ConfirmLocked(const std::string& keysJson, uint64_t stored);
  // ClaimFor's steps, inside its transaction: the waiting messages up to
  // maxBytes (at least one), then an invitation answer.
  Status ClaimMessagesLocked(const std::string& keysJson, size_t maxBytes, Claim& claim);
  Status ClaimAnswerLocked(const std::string& keysJson, int64_t now, Claim& claim);

  std::mutex mu_;
  SqliteDb db_;
  std::string logPath_;
  std::atomic<uint64_t> written_{0};  // writes committed (under mu_)
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  uint64_t synced_ = 0;  // writes known on disk (under syncMu_)
  bool syncing_ = false;
  uint64_t boundKeys_ = 0;  // rows of bound_keys (under mu_)
};


}  // namespace vesk::server
