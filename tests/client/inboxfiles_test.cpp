// The inbox folder on disk: how answers come in (whole, under names that
// keep arrival order and never replace one another), how a stopped poll's
// answer is taken in and a running one's is not, and where a file that cannot
// be consumed goes.
#include "lib/client/helpers/inboxfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/client/context.h"
#include "lib/pgp_test_util.h"
#include "lib/util/files.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {
namespace {

namespace fs = std::filesystem;

class InboxFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MkdirAll(Inbox(), 0700)); }
  // The folder argument of the functions under test: built here only.
  Folders Where() const { return Folders(dir_); }
  std::string Inbox() const { return Where().inbox; }
  std::string Failed() const { return Where().InboxFailed(); }

  // Entry names of a folder, sorted; none when it does not exist.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Content(const std::string& path) {
    auto got = ReadFileString(path);
    return got ? *got : "<" + got.error().text() + ">";
  }
  // What a poll stopped after writing its answer leaves beside the inbox,
  // dated `nanos`.
  std::string Stray(const std::string& name, const std::string& content, int64_t nanos) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFileAtomic(path, content, 0644));
    timespec times[2] = {{nanos / 1000000000, nanos % 1000000000}, {nanos / 1000000000, nanos % 1000000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  static std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

  pgptest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// What the kernel reports of a folder's files being made, written or moved
// in: (mask, name).
class FolderEvents {
 public:
  explicit FolderEvents(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
  }
  ~FolderEvents() { ::close(fd_); }
  std::vector<std::pair<uint32_t, std::string>> Take() {
    std::vector<std::pair<uint32_t, std::string>> out;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        out.emplace_back(e->mask, e->len ? std::string(e->name) : "");
        p += sizeof(inotify_event) + e->len;
      }
    return out;
  }

 private:
  int fd_;
};

// An answer lands in one step under a nanosecond name, whole, and leaves
// nothing beside the inbox; later answers sort after earlier ones.
TEST_F(InboxFilesTest, AnswersLandWholeUnderNanosecondNamesInArrivalOrder) {
  const mode_t umask = ::umask(022);
  ::umask(umask);
  FolderEvents events(Inbox());
  const int64_t before = UnixNanoNow();
  for (const char* answer : {"first", "second", "third"}) ASSERT_TRUE(WriteInboxFile(Where(), ToBytes(answer)));
  const int64_t after = UnixNanoNow();

  auto listed = ListInbox(Where());
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::pair<uint32_t, std::string>> moves;
  std::vector<std::string> contents;
  for (const std::string& path : listed) {
    const std::string name = Base(path);
    ASSERT_TRUE(std::all_of(name.begin(), name.end(), ::isdigit)) << name;
    const int64_t stamp = std::stoll(name);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after + 3);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~umask);
    moves.emplace_back(IN_MOVED_TO, name);
    contents.push_back(Content(path));
  }
  // Nothing was created or written under an inbox name: each came in whole.
  EXPECT_EQ(events.Take(), moves);
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"inbox"}));
}

// Without an inbox the answer is refused and leaves nothing half-written.
TEST_F(InboxFilesTest, AnAnswerThatCannotGoInLeavesNothing) {
  fs::remove(Inbox());
  EXPECT_FALSE(WriteInboxFile(Where(), ToBytes("lost?")));
  EXPECT_TRUE(Names(dir_).empty());
}

// Writers on several threads at once: every answer is kept under a name of
// its own, and each writer's answers are in the order it wrote them.
TEST_F(InboxFilesTest, ConcurrentWritersKeepEveryAnswer) {
  constexpr int kWriters = 6, kEach = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        char tag[4];
        std::snprintf(tag, sizeof tag, "%c%02d", 'a' + w, i);
        EXPECT_TRUE(WriteInboxFile(Where(), ToBytes(tag)));
      }
    });
  for (auto& t : writers) t.join();

  auto listed = ListInbox(Where());
  ASSERT_EQ(listed.size(), static_cast<size_t>(kWriters * kEach));
  std::vector<std::string> tags;
  for (const std::string& path : listed) tags.push_back(Content(path));
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size());
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::string> mine;
    std::copy_if(tags.begin(), tags.end(), std::back_inserter(mine), [&](const std::string& t) { return t[0] == 'a' + w; });
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << w;
  }
}

// Answers a stopped poll left are taken in under the time they were written;
// two written in the same nanosecond, or at the time of an answer already
// in, keep names of their own. Other files beside the inbox stay.
TEST_F(InboxFilesTest, StrayAnswersAreAdopted) {
  const int64_t t = 1700000000123456789;
  ASSERT_TRUE(WriteFileAtomic(Inbox() + "/" + std::to_string(t), std::string("already in"), 0644));
  Stray(".inbox-AAAAAAAAAAAA.tmp", "one", t);
  Stray(".inbox-BBBBBBBBBBBB.tmp", "two", t);
  Stray(".inbox-CCCCCCCCCCCC.tmp", "later", t + 1000);
  // Not a poll's answer: another writer's temporary file, a shorter name.
  Stray(".inbox-short.tmp", "not an answer", t);
  Stray(".peers.tmp-0123456789", "not an answer", t);

  auto listed = ListInbox(Where());
  std::vector<std::string> names, contents;
  for (const std::string& path : listed) {
    names.push_back(Base(path));
    contents.push_back(Content(path));
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::to_string(t), std::to_string(t + 1), std::to_string(t + 2),
                                             std::to_string(t + 1000)}));
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[0], "already in");
  EXPECT_EQ((std::set<std::string>{contents[1], contents[2]}), (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(contents[3], "later");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{".inbox-short.tmp", ".peers.tmp-0123456789", "inbox"}));
}

// An answer a running poll holds locked is left to it; once the lock goes,
// the next listing takes it in.
TEST_F(InboxFilesTest, AnAnswerHeldByARunningPollIsNotAdopted) {
  const std::string stray = Stray(".inbox-HELDHELDHELD.tmp", "held", 1700000000000000000);
  {
    int fd = ::open(stray.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(ListInbox(Where()).empty());
    EXPECT_TRUE(fs::exists(stray));
    ::close(fd);
  }
  auto listed = ListInbox(Where());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Content(listed[0]), "held");
  EXPECT_FALSE(fs::exists(stray));
}

// A file set aside leaves the inbox for inbox-failed and is not listed
// again; one of the same name set aside later keeps both. Files earlier
// versions set aside inside the inbox move there too.
TEST_F(InboxFilesTest, FilesThatCannotBeConsumedAreSetAside) {
  ASSERT_TRUE(MkdirAll(Inbox() + "/failed", 0700));
  ASSERT_TRUE(WriteFileAtomic(Inbox() + "/failed/100", std::string("old"), 0644));
  ASSERT_TRUE(WriteInboxFile(Where(), ToBytes("bad")));
  ASSERT_TRUE(WriteInboxFile(Where(), ToBytes("good")));

  auto listed = ListInbox(Where());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(fs::exists(Inbox() + "/failed"));
  auto aside = SetInboxFileAside(Where(), listed[0]);
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_EQ(*aside, Failed() + "/" + Base(listed[0]));
  EXPECT_EQ(Content(*aside), "bad");
  struct stat st {};
  ASSERT_EQ(::stat(Failed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  auto again = ListInbox(Where());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Content(again[0]), "good");

  // The same name once more: the first stays as it was.
  ASSERT_TRUE(WriteFileAtomic(listed[0], std::string("bad again"), 0644));
  auto second = SetInboxFileAside(Where(), listed[0]);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*second, *aside);
  EXPECT_EQ(Content(*aside), "bad");
  EXPECT_EQ(Content(*second), "bad again");
  EXPECT_EQ(Names(Failed()).size(), 3u);
  EXPECT_TRUE(fs::exists(Failed() + "/100"));
  EXPECT_EQ(ListInbox(Where()).size(), 1u);
}

// One consumption at a time: the hold keeps the inbox locked until it goes.
TEST_F(InboxFilesTest, AHoldIsExclusiveUntilDropped) {
  auto heldByOther = [&] {
    int fd = ::open(Inbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  };
  {
    auto hold = InboxHold::Take(Where());
    ASSERT_TRUE(hold) << hold.error().text();
    EXPECT_TRUE(heldByOther());
  }
  EXPECT_FALSE(heldByOther());
  EXPECT_FALSE(InboxHold::Take(Folders(dir_ + "/missing")));
}

}  // namespace
}  // namespace vesk::client::helpers
