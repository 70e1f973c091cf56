#include "server/waiters.h"

namespace vesk::server {

Waiters::Ticket::~Ticket() { owner_->Unregister(slot_, keys_); }

bool Waiters::Ticket::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slot_->mu);
  bool woken = slot_->cv.wait_until(lock, deadline, [&] { return slot_->woken; });
  slot_->woken = false;
  return woken;
}

std::unique_ptr<Waiters::Ticket> Waiters::Register(const std::vector<std::string>& keys) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  if (closed_ || active_ >= capacity_) return nullptr;
  ++active_;
  all_.insert(slot);
  for (const auto& k : keys) byKey_[k].insert(slot);
  return std::make_unique<Ticket>(this, slot, keys);
}

void Waiters::Unregister(const std::shared_ptr<Slot>& slot, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    auto it = byKey_.find(k);
    if (it == byKey_.end()) continue;
    it->second.erase(slot);
    if (it->second.empty()) byKey_.erase(it);
  }
  all_.erase(slot);
  --active_;
}

void Waiters::Signal(Slot& slot) {
  {
    std::lock_guard lock(slot.mu);
    slot.woken = true;
  }
  slot.cv.notify_all();
}

void Waiters::Wake(const std::string& key) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    slots.assign(it->second.begin(), it->second.end());
  }
  for (auto& s : slots) Signal(*s);
}

void Waiters::Close() {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots.assign(all_.begin(), all_.end());
  }
  for (auto& s : slots) Signal(*s);
}

bool Waiters::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Waiters::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace vesk::server
