// The state of one Double Ratchet session, its kept message keys, the message
// header, and the JSON forms of the state (serializedDRState) and the header.
// Plain values: not thread-safe, a session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/client/ratchet/crypto.h"
#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// Limits of a new session; a restored session keeps the ones it saved.
inline constexpr uint64_t kDRMaxSkip = 1000;
inline constexpr uint64_t kDRMaxKeep = 2000;
inline constexpr int64_t kDRMaxMessageKeysPerSession = 2000;

// Header of a ratchet message: the sender's ratchet public key, the message
// number in its sending chain and the length of its previous sending chain.
struct DRHeader {
  Bytes dh;
  uint32_t n = 0;
  uint32_t pn = 0;

  // The 40 octets authenticated with the message: n and pn little-endian, then dh.
  Bytes Encode() const;
  // {"dh":"<Base64>","n":N,"pn":PN}, without spaces.
  std::string ToJson() const;
  // Parses the JSON form; keys match as in every stored record (exact, else
  // ignoring case), absent keys stay zero. Fails on malformed JSON or types.
  static Result<DRHeader> FromJson(std::string_view text);

  bool operator==(const DRHeader&) const = default;
};

// Message keys kept for messages not yet received (and for received ones, so
// a repeated delivery still opens), filed by ratchet public key and message
// number. Each carries a sequence number that orders the keys by age.
class DRSkippedKeys {
 public:
  struct Entry {
    Bytes key;
    uint64_t seq = 0;
  };
  // Orders message numbers as their decimal texts ("10" < "9"), the order of
  // the JSON form.
  struct DecimalTextLess {
    bool operator()(uint32_t a, uint32_t b) const;
  };
  using Chain = std::map<uint32_t, Entry, DecimalTextLess>;
  // Ratchet public key -> message number -> key. Octet order of the keys is the
  // text order of their hex form, so the JSON form needs no sorting.
  using Chains = std::map<Bytes, Chain>;

  DRSkippedKeys() = default;
  DRSkippedKeys(const DRSkippedKeys&) = default;
  DRSkippedKeys(DRSkippedKeys&& o) noexcept : chains_(std::move(o.chains_)), count_(std::exchange(o.count_, 0)) {
    o.chains_.clear();
  }
  DRSkippedKeys& operator=(const DRSkippedKeys& o) {
    if (this != &o) {
      Clear();
      chains_ = o.chains_;
      count_ = o.count_;
    }
    return *this;
  }
  DRSkippedKeys& operator=(DRSkippedKeys&& o) noexcept {
    if (this != &o) {
      Clear();
      chains_ = std::move(o.chains_);
      count_ = std::exchange(o.count_, 0);
      o.chains_.clear();
    }
    return *this;
  }
  ~DRSkippedKeys() { Clear(); }

  // The key kept under (dh, n), or nullptr.
  const Bytes* Find(const Bytes& dh, uint32_t n) const;
  // Keeps key under (dh, n), replacing any key there.
  void Put(const Bytes& dh, uint32_t n, Bytes key, uint64_t seq);
  // Deletes the keys with the lowest sequence numbers until at most `max` remain.
  void TruncateTo(size_t max);
  // Deletes every key whose sequence number is at most `seq`.
  void DeleteUpTo(uint64_t seq);
  void Clear();

  size_t size() const { return count_; }
  const Chains& chains() const { return chains_; }

 private:
  Chains chains_;
  size_t count_ = 0;
};

// One session's state. Secrets are wiped when the state is destroyed.
struct DRState {
  Bytes dhr;  // the contact's current ratchet public key; empty when none yet
  drLocalPair dhs;
  Bytes rootCK;
  Bytes sendCK;
  uint32_t sendN = 0;
  Bytes recvCK;
  uint32_t recvN = 0;
  uint32_t pn = 0;
  DRSkippedKeys skipped;
  uint64_t maxSkip = kDRMaxSkip;
  uint64_t maxKeep = kDRMaxKeep;
  int64_t maxMessageKeysPerSession = kDRMaxMessageKeysPerSession;
  uint64_t step = 0;       // carried through save and load; nothing changes it
  uint64_t keysCount = 0;  // the sequence number the next kept key receives

  DRState() = default;
  DRState(const DRState&) = default;
  DRState(DRState&&) noexcept = default;
  DRState& operator=(const DRState&) = default;
  DRState& operator=(DRState&&) noexcept = default;
  ~DRState() { WipeBytes(rootCK); WipeBytes(sendCK); WipeBytes(recvCK); }
};

// The serializedDRState JSON text of a state: every key written, absent byte
// strings as null, kept keys grouped by lower-case hex public key with both
// levels in ascending text order. Byte-identical to what other clients write.
std::string EncodeDRState(const DRState& state);

// Parses serializedDRState. Errors name the failed step ("decode JSON: ...",
// "decode skipped key hex: ..."). Sequence numbers are not saved: the kept
// keys receive consecutive ones ending just below the saved key counter,
// chain by chain in ascending message number, so that the age limit measured
// against the counter keeps deleting only keys that are really that old.
Result<DRState> DecodeDRState(std::string_view text);

}  // namespace vesk::client
