#include "lib/client/helpers/inboxfiles.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

// Inbox names are nanosecond time stamps; within this process they strictly
// increase, so two answers in one nanosecond keep distinct names in arrival order.
int64_t NextInboxStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = UnixNanoNow(), prev = last.load();
  for (;;) {
    int64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

constexpr std::string_view kAnswerPrefix = ".inbox-";  // answers written beside the inbox: ".inbox-" + 12 + ".tmp"
constexpr std::string_view kAnswerSuffix = ".tmp";
constexpr size_t kAnswerNameLength = kAnswerPrefix.size() + 12 + kAnswerSuffix.size();

// Moves the whole answer `from` into the inbox under the first free name from
// `stamp` on. One rename that never replaces a file, so an answer lands under
// exactly one name even when two processes move it at once (the later finds
// it gone: ENOENT). Where the file system cannot rename that way (EINVAL), a
// link and an unlink do it when linkFallback is set.
Status MoveIntoInbox(const std::string& from, const std::string& inbox, int64_t stamp, bool linkFallback) {
  for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
    std::string name = JoinPath(inbox, std::to_string(stamp));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL || !linkFallback) return Fail(PathError("rename", name, errno));
    if (::link(from.c_str(), name.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    if (errno != EEXIST) return Fail(PathError("link", name, errno));
  }
  return Fail("inbox: no free file name");
}

// Answers that a stopped poll left whole beside the inbox (WriteFileAtomic
// gives them their name only once complete) are moved in under the time they
// were written, which keeps their place among the others. A poll still
// running holds its answer locked from the first octet until it is in the
// inbox, so only a stopped one's is taken; two listings at once take it
// once, and one that the poll moved in meanwhile is gone, which is fine.
// Without a rename that cannot replace, nothing is adopted.
void AdoptStrayAnswers(const Folders& folders) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folders.root, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != kAnswerNameLength || !name.starts_with(kAnswerPrefix) || !name.ends_with(kAnswerSuffix)) continue;
    Fd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    (void)MoveIntoInbox(e.path().string(), folders.inbox, written, false);
  }
}

// Moves `from` into `folder` under its own name, or that name with a random
// ending when it is taken: a file set aside never replaces another.
Result<std::string> MoveAside(const std::string& from, const std::string& folder) {
  const std::string base = JoinPath(folder, BaseName(from));
  std::string to = base;
  for (int attempt = 0; attempt < 100; ++attempt, to = base + "-" + RandomAlphanumeric(6)) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return Fail(PathError("rename", from, errno));
    // No rename that refuses to replace on this file system: link, then unlink.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno != EEXIST) return Fail(PathError("link", to, errno));
  }
  return Fail("inbox: no free file name in " + folder);
}

// Earlier versions set files aside in a folder inside the inbox, where any
// reader taking every entry for an answer trips on it. Its entries move
// beside the inbox and the emptied folder goes; an entry that cannot move
// stays where it was (the listing passes over folders), so nothing is lost.
void MoveOldFailedFolder(const Folders& folders) {
  const std::string old = folders.OldInboxFailed();
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string failed = folders.InboxFailed();
  if (!MkdirAll(failed, 0700)) return;
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(old, ec)) entries.push_back(e.path().string());
  for (const auto& entry : entries) (void)MoveAside(entry, failed);
  ::rmdir(old.c_str());  // fails, harmlessly, while anything is left in it
}

}  // namespace

// Writes the answer beside the inbox, then moves it in, holding it locked all
// along so that no listing takes it for one a stopped poll left.
Status WriteInboxFile(const Folders& folders, const Bytes& data) {
  std::string tmp = folders.TempFile(std::string(kAnswerPrefix) + RandomAlphanumeric(12) + std::string(kAnswerSuffix));
  AtomicWriter w;
  if (auto st = w.Open(tmp, 0644); !st) return st;
  // The lock belongs to the open file, which the duplicate keeps open once
  // the writer has closed its own descriptor.
  Fd held(::fcntl(w.fd(), F_DUPFD_CLOEXEC, 0));
  if (!held || ::flock(held.get(), LOCK_EX) != 0) return Fail(PathError("lock", tmp, errno));
  if (auto st = w.Append(data.data(), data.size()); !st) return st;
  if (auto st = w.Commit(); !st) return st;
  // Later stamps than any this process gave, so name order stays arrival order.
  auto st = MoveIntoInbox(tmp, folders.inbox, NextInboxStamp(), true);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

std::vector<std::string> ListInbox(const Folders& folders) {
  MoveOldFailedFolder(folders);
  AdoptStrayAnswers(folders);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folders.inbox, ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.' || e.is_directory(ec)) continue;
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<InboxHold> InboxHold::Take(const Folders& folders) {
  const std::string& inbox = folders.inbox;
  Fd fd(::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", inbox, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(PathError("lock", inbox, errno));
  }
  return InboxHold(std::move(fd));
}

Result<std::string> SetInboxFileAside(const Folders& folders, const std::string& file) {
  const std::string failed = folders.InboxFailed();
  if (auto st = MkdirAll(failed, 0700); !st) return Fail(st.error());
  return MoveAside(file, failed);
}

}  // namespace vesk::client::helpers
