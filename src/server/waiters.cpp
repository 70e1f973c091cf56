/*
 * Parks long polls on condition variables and wakes them by key. Register checks the caps, files a
 * shared Slot in the indexes and returns a Ticket; the polling thread sleeps in WaitUntil until
 * Wake or Close sets the slot's flag. Destroying the ticket takes the slot out again, so the
 * Waiters object must outlive its tickets. The registry mutex and a slot's mutex are never held
 * together.
 */
#include "server/waiters.h"

namespace vesk::server {

Waiters::Ticket::~Ticket() { owner_->Unregister(slot_, keys_, address_); }

bool Waiters::Ticket::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(slot_->mu);
  // A wake that came before this call is not lost: the flag is already true, so the wait returns
  // at once.
  bool woken = slot_->cv.wait_until(lock, deadline, [&] { return slot_->woken; });
  slot_->woken = false;
  return woken;
}

std::unique_ptr<Waiters::Ticket> Waiters::Register(const std::vector<std::string>& keys, const std::string& address,
                                                   Refused* why) {
  auto refuse = [why](Refused r) {
    if (why) *why = r;
    return nullptr;
  };
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  // The limits are all checked before the first change, so a refusal leaves nothing to undo.
  if (closed_) return refuse(Refused::kClosed);
  if (active_ >= capacity_) return refuse(Refused::kFull);
  if (perAddress_ > 0) {
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && it->second >= perAddress_) return refuse(Refused::kAddressFull);
  }
  if (perKey_ > 0) {
    for (const auto& k : keys) {
      auto it = byKey_.find(k);
      if (it != byKey_.end() && it->second.size() >= perKey_) return refuse(Refused::kKeyFull);
    }
  }
  ++active_;
  ++byAddress_[address];
  all_.insert(slot);
  for (const auto& k : keys) byKey_[k].insert(slot);
  if (why) *why = Refused::kNone;
  return std::make_unique<Ticket>(this, slot, keys, address);
}

void Waiters::Unregister(const std::shared_ptr<Slot>& slot, const std::vector<std::string>& keys,
                         const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto it = byAddress_.find(address); it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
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
  // The copied pointers keep a slot alive while it is signalled, even if its ticket is destroyed
  // meanwhile.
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
    // Set under the same lock as the copy, so a racing Register is either in the copy or refused.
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
