// ReplayGuard: remembers digests of accepted requests for as long as their
// time stamps keep them fresh, so a request captured on the wire and posted
// again is refused. A digest is reserved before the request is processed (two
// copies racing each other cannot both pass) and given back when the
// request is refused, so the sender may try again. Kept in memory; the
// server also records what it accepts in its store and hands it back here
// (Restore) on start, so a restart forgets nothing. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk::server {

class ReplayGuard {
 public:
  // Digests are kept for keepSeconds; at most capacity at once.
  ReplayGuard(int64_t keepSeconds, size_t capacity) : keepSeconds_(keepSeconds), capacity_(capacity) {}

  enum class Verdict { kFresh, kReplayed, kFull };
  // Reserves digest at time now; kReplayed when it is already held.
  Verdict Reserve(const std::string& digest, int64_t now);
  // Gives a reservation back (the request was not accepted).
  void Forget(const std::string& digest);
  // Holds digest until `expires` (as recorded by an earlier run).
  void Restore(const std::string& digest, int64_t expires);
  // When a digest reserved at `now` is forgotten.
  int64_t ExpiryFor(int64_t now) const { return now + keepSeconds_; }
  size_t size() const;

 private:
  void ExpireLocked(int64_t now);

  mutable std::mutex mu_;
  int64_t keepSeconds_;
  size_t capacity_;
  std::unordered_map<std::string, int64_t> expires_;
  std::multimap<int64_t, std::string> byExpiry_;
};

}  // namespace vesk::server
