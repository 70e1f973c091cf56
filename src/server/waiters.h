// Waiters: the long polls being held, indexed by the lookup keys they wait
// on, so that storing a message wakes exactly the polls that want it.
// At most `capacity` polls are registered at once. Thread-safe.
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
    Ticket(Waiters* owner, std::shared_ptr<Slot> slot, std::vector<std::string> keys)
        : owner_(owner), slot_(std::move(slot)), keys_(std::move(keys)) {}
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
  };

  explicit Waiters(size_t capacity) : capacity_(capacity) {}

  // Registers a poll waiting on keys; nullptr when capacity is reached or
  // the registry is closed.
  std::unique_ptr<Ticket> Register(const std::vector<std::string>& keys);
  // Wakes every poll waiting on key.
  void Wake(const std::string& key);
  // Wakes every poll and refuses new ones (server stopping).
  void Close();
  bool closed() const;
  size_t active() const;

 private:
  void Unregister(const std::shared_ptr<Slot>& slot, const std::vector<std::string>& keys);
  static void Signal(Slot& slot);

  mutable std::mutex mu_;
  size_t capacity_;
  size_t active_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Slot>>> byKey_;
  std::unordered_set<std::shared_ptr<Slot>> all_;
};

}  // namespace vesk::server
