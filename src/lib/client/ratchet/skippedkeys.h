// DRSkippedKeys: the message keys a ratchet session keeps for messages not
// yet received (and for received ones, so a repeated delivery still opens),
// filed by ratchet public key and message number. Each carries a sequence
// number that orders the keys by age. A plain value type, used by one thread
// at a time; every key is wiped when it leaves the container.
//
// A busy contact keeps 2000 keys and the whole set is decoded and encoded on
// every message, so the set is two flat vectors kept in the order of the JSON
// form: public keys ascending by octets (the text order of their hex form),
// and within a public key, message numbers ascending by their decimal text.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "lib/client/ratchet/crypto.h"
#include "lib/util/encoding.h"
#include "lib/util/wipingallocator.h"

namespace vesk::client {

// Orders message numbers as their decimal texts ("10" < "9"), the order of
// the saved form.
bool DRNumberTextLess(uint32_t a, uint32_t b);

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
  // Room for n keys, so that reading a saved set does not grow it step by step.
  void Reserve(size_t n);

  size_t size() const { return entries_.size(); }
  const std::vector<Bytes>& chains() const { return chains_; }
  const Entries& entries() const { return entries_; }

 private:
  void dropUnusedChains();

  std::vector<Bytes> chains_;  // ratchet public keys, ascending
  Entries entries_;            // ascending by (chain, decimal text of n)
};

}  // namespace vesk::client
