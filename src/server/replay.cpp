/*
 * Keeps each digest in two indexes under one lock: a hash map to look it up, and a multimap in
 * order of expiry to drop old ones from the front.
 */
#include "server/replay.h"

namespace vesk::server {

ReplayGuard::Verdict ReplayGuard::Reserve(const std::string& digest, int64_t now) {
  std::lock_guard lock(mu_);
  // Expired digests go first, so they neither count as replays nor take up capacity.
  ExpireLocked(now);
  if (expires_.count(digest)) return Verdict::kReplayed;
  if (expires_.size() >= capacity_) return Verdict::kFull;
  int64_t until = ExpiryFor(now);
  expires_.emplace(digest, until);
  byExpiry_.emplace(until, digest);
  return Verdict::kFresh;
}

void ReplayGuard::Forget(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = expires_.find(digest);
  if (it == expires_.end()) return;
  // Digests reserved in the same second share an expiry, so look for this one among them.
  auto [lo, hi] = byExpiry_.equal_range(it->second);
  for (auto e = lo; e != hi; ++e) {
    if (e->second == digest) {
      byExpiry_.erase(e);
      break;
    }
  }
  expires_.erase(it);
}

void ReplayGuard::Restore(const std::string& digest, int64_t expires) {
  std::lock_guard lock(mu_);
  if (!expires_.emplace(digest, expires).second) return;
  byExpiry_.emplace(expires, digest);
}

size_t ReplayGuard::size() const {
  std::lock_guard lock(mu_);
  return expires_.size();
}

void ReplayGuard::ExpireLocked(int64_t now) {
  // A digest with expiry 100 is still held at 100 and dropped at 101.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    expires_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

}  // namespace vesk::server
