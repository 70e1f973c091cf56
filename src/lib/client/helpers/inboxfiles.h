// The inbox folder (Folders::inbox): where polling leaves the servers'
// answers and consumption finds them. An answer is written whole beside the
// inbox first and then moved in under a name no other file holds (the time in
// nanoseconds, bumped past any taken name), so the inbox never shows a partial
// file, never loses an answer, and name order is arrival order. A poll holds
// its answer locked until it is in, so a listing never moves a running poll's
// answer for it. Safe to call from several threads and processes at once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/client/context.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "lib/util/fd.h"

namespace vesk::client::helpers {

// Writes one answer (mode 0644) into the inbox, which must exist.
Status WriteInboxFile(const Folders& folders, const Bytes& data);

// The inbox entries to consume, in arrival (name) order; temporary files
// and folders skipped. Answers a stopped poll left complete beside the inbox
// (none that a running poll holds) are moved in first, and files set aside by earlier versions (in
// Folders::OldInboxFailed) are moved to Folders::InboxFailed.
std::vector<std::string> ListInbox(const Folders& folders);

// Holds the inbox folder for one consumption, across processes, until
// destroyed: two runs at once each consume a file, never both the same.
class InboxHold {
 public:
  static Result<InboxHold> Take(const Folders& folders);
  InboxHold(InboxHold&&) noexcept = default;
  InboxHold& operator=(InboxHold&&) = delete;

 private:
  explicit InboxHold(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// Moves an inbox file that cannot be consumed into Folders::InboxFailed,
// beside the inbox (mode 0700), where it harms no later run and no reader of
// the inbox; a taken name gets a random ending. Returns its new path.
Result<std::string> SetInboxFileAside(const Folders& folders, const std::string& file);

}  // namespace vesk::client::helpers
