/*
 * Take refills an address's bucket for the time since its last call, then spends a token or works
 * out the wait, all under one lock.
 */
#include "server/limits.h"

#include <algorithm>
#include <cmath>

namespace vesk::server {

namespace {
// Beyond this many tracked addresses, full buckets (addresses idle for a
// minute) are forgotten: they would start full again anyway.
constexpr size_t kSweepAbove = 65536;
}  // namespace

RateLimiter::Verdict RateLimiter::Take(const std::string& address, int64_t* retryAfter) {
  if (perMinute_ == 0) return Verdict::kAllowed;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (buckets_.size() >= kSweepAbove) SweepLocked(now);
  auto [it, fresh] = buckets_.try_emplace(address);
  Bucket& b = it->second;
  const double capacity = static_cast<double>(perMinute_);
  if (fresh) {
    b.tokens = capacity;
  } else {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    // At 30 per minute, ten idle seconds give back 5 tokens.
    b.tokens = std::min(capacity, b.tokens + elapsed * capacity / 60.0);
  }
  // Moved on refusals too, or the next call would credit the same seconds twice.
  b.last = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.reported = false;
    return Verdict::kAllowed;
  }
  if (retryAfter) {
    // At 30 per minute with 0.25 tokens left, the wait is 1.5 seconds, told as 2.
    double wait = (1.0 - b.tokens) * 60.0 / capacity;
    *retryAfter = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait)));
  }
  if (b.reported) return Verdict::kRefused;
  b.reported = true;
  return Verdict::kFirstRefusal;
}

void RateLimiter::SweepLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // The reported flag can go too: a full bucket's next Take would clear it.
    if (now - it->second.last >= std::chrono::minutes(1))
      it = buckets_.erase(it);
    else
      ++it;
  }
}

}  // namespace vesk::server
