// The state of one Double Ratchet session, its kept message keys, the message
// header, and the JSON forms of the state (serializedDRState) and the header.
// Plain values: not thread-safe, a session is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/client/ratchet/crypto.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "lib/util/secure.h"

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

// Allocator that wipes what it frees, for containers of key material (a
// vector that grows would otherwise leave copies of keys in freed memory).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    vesk::Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// Message keys kept for messages not yet received (and for received ones, so
// a repeated delivery still opens), filed by ratchet public key and message
// number. Each carries a sequence number that orders the keys by age.
//
// A busy contact keeps 2000 keys and the whole set is decoded and encoded on
// every message, so the set is two flat vectors kept in the order of the JSON
// form: public keys ascending by octets (the text order of their hex form),
// and within a public key, message numbers ascending by their decimal text.
class DRSkippedKeys {
 public:
  using Key = std::array<uint8_t, kDRKeySize>;
  struct Entry {
    uint32_t chain;  // index into chains()
    uint32_t n;
    uint64_t seq;
    Key key;
  };
  using Entries = std::vector<Entry, WipingAllocator<Entry>>;

  // The key kept under (dh, n), or nullptr.
  const Key* Find(const Bytes& dh, uint32_t n) const;
  // Keeps key under (dh, n), replacing any key there.
  void Put(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq);
  // Put for keys read in order: (dh, n) must come after every kept key.
  void Append(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq);
  // Deletes the keys with the lowest sequence numbers until at most `max` remain.
  void TruncateTo(size_t max);
  // Deletes every key whose sequence number is at most `seq`.
  void DeleteUpTo(uint64_t seq);
  void Clear();
  // Gives the keys consecutive sequence numbers from `first`, chain by chain
  // in ascending numeric message number.
  void Renumber(uint64_t first);

  size_t size() const { return entries_.size(); }
  const std::vector<Bytes>& chains() const { return chains_; }
  const Entries& entries() const { return entries_; }

 private:
  void dropUnusedChains();

  std::vector<Bytes> chains_;  // ratchet public keys, ascending
  Entries entries_;            // ascending by (chain, decimal text of n)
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
// "decode skipped key hex: ..."). Message keys must be 32 octets and ratchet
// keys 32 octets (DHr may be null), as no session could use others. Sequence numbers are not saved: the kept
// keys receive consecutive ones ending just below the saved key counter,
// chain by chain in ascending message number, so that the age limit measured
// against the counter keeps deleting only keys that are really that old.
Result<DRState> DecodeDRState(std::string_view text);

}  // namespace vesk::client
