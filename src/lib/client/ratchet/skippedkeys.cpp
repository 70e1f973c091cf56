/*
 * Keeps message keys in two sorted vectors, the public keys and the entries that refer to them by
 * index, so a lookup is two binary searches. A change to the list of public keys must therefore
 * adjust the entries' chain indexes: Put moves them up when it inserts a public key, and
 * dropUnusedChains moves them down after TruncateTo or DeleteUpTo. Age is held in seq alone and
 * plays no part in the storage order.
 */
#include "lib/client/ratchet/skippedkeys.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "lib/util/secure.h"

namespace vesk::client {

namespace {

// Ten characters hold the largest value, 4294967295. The view points into buf and has no
// terminating zero.
std::string_view DecimalText(uint32_t v, char (&buf)[10]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

int DigitCount(uint32_t v) {
  int d = 1;
  while (v >= 10) v /= 10, ++d;
  return d;
}

struct EntryLess {
  bool operator()(const DRSkippedKeys::Entry& e, std::pair<uint32_t, uint32_t> k) const {
    return e.chain != k.first ? e.chain < k.first : DRNumberTextLess(e.n, k.second);
  }
};

}  // namespace

bool DRNumberTextLess(uint32_t a, uint32_t b) {
  char ba[10], bb[10];
  return DecimalText(a, ba) < DecimalText(b, bb);
}

const DRSkippedKeys::Key* DRSkippedKeys::Find(const Bytes& dh, uint32_t n) const {
  auto c = std::lower_bound(chains_.begin(), chains_.end(), dh);
  if (c == chains_.end() || *c != dh) return nullptr;
  uint32_t chain = static_cast<uint32_t>(c - chains_.begin());
  // The returned pointer leads into entries_, so a later change to the set can invalidate it.
  auto e = std::lower_bound(entries_.begin(), entries_.end(), std::pair(chain, n), EntryLess());
  return e != entries_.end() && e->chain == chain && e->n == n ? &e->key : nullptr;
}

void DRSkippedKeys::Put(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq) {
  auto c = std::lower_bound(chains_.begin(), chains_.end(), dh);
  uint32_t chain = static_cast<uint32_t>(c - chains_.begin());
  if (c == chains_.end() || *c != dh) {
    // The index was computed before this insert because the insert invalidates c.
    chains_.insert(c, dh);
    for (auto& e : entries_)
      if (e.chain >= chain) ++e.chain;
  }
  auto e = std::lower_bound(entries_.begin(), entries_.end(), std::pair(chain, n), EntryLess());
  if (e != entries_.end() && e->chain == chain && e->n == n) {
    e->key = key;
    e->seq = seq;
  } else {
    entries_.insert(e, Entry{chain, n, seq, key});
  }
}

void DRSkippedKeys::Append(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq) {
  if (chains_.empty() || chains_.back() != dh) chains_.push_back(dh);
  entries_.push_back(Entry{static_cast<uint32_t>(chains_.size() - 1), n, seq, key});
}

void DRSkippedKeys::TruncateTo(size_t max) {
  if (entries_.size() <= max) return;
  size_t drop = entries_.size() - max;
  std::vector<uint64_t> seqs;
  seqs.reserve(entries_.size());
  for (const auto& e : entries_) seqs.push_back(e.seq);
  // Finds the highest sequence number to be deleted without a full sort. With numbers 5, 3, 3, 9,
  // 3 and max = 3, drop is 2 and last is 3; no number is lower, so the first two entries numbered
  // 3 go.
  std::nth_element(seqs.begin(), seqs.begin() + (drop - 1), seqs.end());
  const uint64_t last = seqs[drop - 1];
  // Everything below `last` goes; of the keys at `last`, only as many as needed.
  size_t atLast = drop - static_cast<size_t>(std::count_if(seqs.begin(), seqs.begin() + drop,
                                                           [&](uint64_t s) { return s < last; }));
  auto out = entries_.begin();
  for (auto in = entries_.begin(); in != entries_.end(); ++in) {
    bool doomed = in->seq < last || (in->seq == last && atLast > 0 && atLast--);
    if (!doomed) *out++ = *in;
  }
  // The tail still holds old key octets, which erase alone would leave in the spare capacity.
  Wipe(&*out, static_cast<size_t>(entries_.end() - out) * sizeof(Entry));
  entries_.erase(out, entries_.end());
  dropUnusedChains();
}

void DRSkippedKeys::DeleteUpTo(uint64_t seq) {
  auto out = std::remove_if(entries_.begin(), entries_.end(), [seq](const Entry& e) { return e.seq <= seq; });
  if (out == entries_.end()) return;
  Wipe(&*out, static_cast<size_t>(entries_.end() - out) * sizeof(Entry));
  entries_.erase(out, entries_.end());
  dropUnusedChains();
}

void DRSkippedKeys::Clear() {
  if (!entries_.empty()) Wipe(entries_.data(), entries_.size() * sizeof(Entry));
  entries_.clear();
  chains_.clear();
}

void DRSkippedKeys::Renumber(uint64_t first) {
  // Entries of a chain are in text order; numeric order is text order within
  // each digit count, so one count per digit count places every entry.
  for (size_t begin = 0; begin < entries_.size();) {
    size_t end = begin;
    // Counts are stored one slot higher, so that the running sum turns next[d] into the first
    // number for d digits. Message numbers 1, 10, 2 with first = 5 give next[1] = 5 and next[2] =
    // 7, hence sequence numbers 5, 7, 6.
    uint64_t next[12] = {};
    while (end < entries_.size() && entries_[end].chain == entries_[begin].chain) ++next[DigitCount(entries_[end++].n) + 1];
    next[1] = first;
    for (int d = 2; d <= 11; ++d) next[d] += next[d - 1];
    for (size_t i = begin; i < end; ++i) entries_[i].seq = next[DigitCount(entries_[i].n)]++;
    first += end - begin;
    begin = end;
  }
}

void DRSkippedKeys::Reserve(size_t n) { entries_.reserve(n); }

void DRSkippedKeys::dropUnusedChains() {
  std::vector<uint32_t> remap(chains_.size(), 0);
  for (const auto& e : entries_) remap[e.chain] = 1;
  uint32_t next = 0;
  for (size_t i = 0; i < chains_.size(); ++i) {
    if (!remap[i]) continue;
    if (next != i) chains_[next] = std::move(chains_[i]);
    remap[i] = next++;
  }
  // With nothing dropped, remap is the identity and the entries are already right.
  if (next == chains_.size()) return;
  chains_.resize(next);
  for (auto& e : entries_) e.chain = remap[e.chain];
}

}  // namespace vesk::client
