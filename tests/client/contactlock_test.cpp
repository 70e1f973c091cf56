// The contact lock across processes: another process cannot take a held
// contact until the last hold of this one ends; holds within one process nest.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/msgdb_testutil.h"
#include "lib/client/contactlock.h"

namespace vesk::client {
namespace {

using testutil::ScratchDir;

// Whether a separate process could lock `path` at once (it gives up instead of waiting).
bool otherProcessCanLock(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ContactLockTest, ExcludesOtherProcessesUntilTheLastHoldEnds) {
  ScratchDir dir("contactlock");
  const std::string file = dir.str() + "/locks/peer-1";
  auto outer = LockContact(Folders(dir.str()), "peer-1");
  ASSERT_TRUE(outer) << outer.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(otherProcessCanLock(file));
  {
    // A nested hold of the same contact does not wait for the outer one.
    auto inner = LockContact(Folders(dir.str()), "peer-1");
    ASSERT_TRUE(inner) << inner.error().text();
    auto other = LockContact(Folders(dir.str()), "peer-2");
    ASSERT_TRUE(other);
  }
  EXPECT_FALSE(otherProcessCanLock(file)) << "the end of a nested hold released the contact";
  EXPECT_TRUE(otherProcessCanLock(dir.str() + "/locks/peer-2"));
  ContactHold moved = std::move(*outer);
  EXPECT_FALSE(otherProcessCanLock(file));
  moved.Release();
  EXPECT_TRUE(otherProcessCanLock(file));
}

TEST(ContactLockTest, WithoutWaitingAContactHeldElsewhereIsAConflict) {
  ScratchDir dir("contactlock");
  ASSERT_TRUE(LockContact(Folders(dir.str()), "peer-1"));  // makes the lock file, then lets go
  int held[2], done[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((dir.str() + "/locks/peer-1").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 'x';
    (void)!::write(held[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // holds until the parent has tried
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  auto refused = LockContact(Folders(dir.str()), "peer-1", /*wait=*/false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kConflict)) << refused.error().text();
  (void)!::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], done[0], done[1]}) ::close(fd);
  // The refusal kept nothing: the contact is free once the other lets go.
  auto taken = LockContact(Folders(dir.str()), "peer-1", /*wait=*/false);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_FALSE(otherProcessCanLock(dir.str() + "/locks/peer-1"));
}

TEST(ContactLockTest, RefusesUidsThatAreNotAFileName) {
  ScratchDir dir("contactlock");
  for (const char* uid : {"", ".", "..", "../escape", "a/b"}) EXPECT_FALSE(LockContact(Folders(dir.str()), uid)) << uid;
}

}  // namespace
}  // namespace vesk::client
