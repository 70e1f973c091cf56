// Store: the message server's durable state in one SQLite database (WAL,
// synchronous FULL, busy time-out 5000 ms): sealed messages filed by lookup
// key, posted invitations by short code, and invitees' answers by invitation
// id. A transaction commits before the request that caused it is answered,
// so a restart loses nothing that was acknowledged.
//
// Collection is two-phase: Claim marks what an answer will carry, Finish
// forgets it once the answer is sealed, Release hands it back otherwise; a
// restart releases every claim. Thread-safe: one connection behind a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/util/encoding.h"

struct sqlite3;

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
  std::vector<Bytes> messages;        // encoded PackedUserMessage, oldest first
  std::optional<StoredAnswer> answer;  // an invitation answer not yet handed out
  bool empty() const { return messages.empty() && !answer; }
};

class Store {
 public:
  // Opens (creating) the database file and releases claims left by an earlier run.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Files every (destination, encoded message) pair, all or none.
  Status PutMessages(const std::vector<std::pair<std::string, Bytes>>& messages, int64_t now);

  // Claims, for any of `keys`, the waiting messages in arrival order until
  // their total size passes maxBytes (at least one), and the oldest answer
  // not yet handed out whose temporary key is among them.
  Result<Claim> ClaimFor(const std::vector<std::string>& keys, size_t maxBytes, int64_t now);
  // The answer was sealed: forget the messages, mark the answer handed out.
  Status Finish(const Claim& claim);
  // The answer could not be sent: make everything collectable again.
  Status Release(const Claim& claim);

  // Keeps an invitation under a fresh short code of codeLen alphanumerics.
  // Fails with "no free short code" when every attempt collides.
  Result<std::string> PutInvitation(size_t codeLen, const std::string& uuid, const std::string& tempKey,
                                    const Bytes& passwordDigest, const Bytes& payload, int64_t expires, int64_t now);
  // The live invitation under shortcode whose password digest matches, if any.
  Result<std::optional<StoredInvitation>> GetInvitation(const std::string& shortcode, const Bytes& passwordDigest,
                                                        int64_t now);
  // The temporary key and expiry of the live invitation with this id, if any.
  Result<std::optional<StoredInvitation>> InvitationByUuid(const std::string& uuid, int64_t now);

  // Keeps (or replaces) the answer for an invitation id.
  Status PutAnswer(const StoredAnswer& answer);
  Result<std::optional<StoredAnswer>> GetAnswer(const std::string& uuid, int64_t now);

  // Drops invitations and answers that expired before now.
  Status Purge(int64_t now);

  // Number of waiting messages (for tests and diagnostics).
  Result<int64_t> CountMessages();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status Exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
  uint64_t nextToken_ = 1;
};

}  // namespace vesk::server
