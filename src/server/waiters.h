// Waiters: the long polls being held, indexed by the lookup keys they wait
// on, so that storing a message wakes exactly the polls that want it.
// At most `capacity` polls are registered at once, at most `perKey` on one
// lookup key and `perAddress` from one client address (0: no limit), so one
// host or one replayed poll cannot take every slot. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::server {

class Waiters {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };

  // A registration; unregisters on destruction.
  class Ticket {
   public:
    Ticket(Waiters* owner, std::shared_ptr<Slot> slot, std::vector<std::string> keys, std::string address)
        : owner_(owner), slot_(std::move(slot)), keys_(std::move(keys)), address_(std::move(address)) {}
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Waits until woken (by a key, or by Close) or until the deadline.
    // Returns true when woken. Clears the flag, so it can be waited on again.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

   private:
    Waiters* owner_;
    std::shared_ptr<Slot> slot_;
    std::vector<std::string> keys_;
    std::string address_;
  };

  // Why a poll could not be registered.
  enum class Refused { kNone, kClosed, kFull, kKeyFull, kAddressFull };

  explicit Waiters(size_t capacity, size_t perKey = 0, size_t perAddress = 0)
      : capacity_(capacity), perKey_(perKey), perAddress_(perAddress) {}

  // Registers a poll from address waiting on keys; nullptr (and why) when a
  // cap is reached or the registry is closed.
  std::unique_ptr<Ticket> Register(const std::vector<std::string>& keys, const std::string& address = "",
                                   Refused* why = nullptr);
  // Wakes every poll waiting on key.
  void Wake(const std::string& key);
  // Wakes every poll and refuses new ones (server stopping).
  void Close();
  bool closed() const;
  size_t active() const;

 private:
  void Unregister(const std::shared_ptr<Slot>& slot, const std::vector<std::string>& keys,
                  const std::string& address);
  static void Signal(Slot& slot);

  mutable std::mutex mu_;
  size_t capacity_;
  size_t perKey_;
  size_t perAddress_;
  size_t active_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
  bool closed_ = false;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Slot>>> byKey_;
  std::unordered_set<std::shared_ptr<Slot>> all_;
};

}  // namespace vesk::server
