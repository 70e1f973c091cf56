// RateLimiter: per-address budgets (a token bucket per address that holds a
// minute's worth of requests and refills evenly), so one host cannot take
// the server's time, guess short codes at speed, or fill its memory with
// per-address state. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk::server {

class RateLimiter {
 public:
  enum class Verdict {
    kAllowed,
    kRefused,       // over budget, already reported in this window
    kFirstRefusal,  // over budget, the first refusal since the address was last allowed: log it
  };

  // perMinute 0 means no limit.
  explicit RateLimiter(size_t perMinute) : perMinute_(perMinute) {}

  // Takes one unit from the address's budget. When refused, *retryAfter
  // (if given) is set to the whole seconds until a unit is back.
  Verdict Take(const std::string& address, int64_t* retryAfter = nullptr);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    bool reported = false;
  };
  void SweepLocked(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  size_t perMinute_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vesk::server
