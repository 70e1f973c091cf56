/*
 * Exercises the descriptor owner and the folder sync against real files and kernel descriptors.
 * Ownership is judged from outside: each test keeps the raw number in an int and asks the kernel
 * about it once the owner should have closed it. The error cases use a fresh folder with a random
 * suffix, so parallel runs do not collide, and remove it at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "lib/util/fd.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk {
namespace {

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
// F_GETFD fails on a number that is not open. The kernel hands out freed numbers again, so ask
// before anything else opens a descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by whoever owns it last.
TEST(Fd, OwnershipFollowsMovesReleaseAndReset) {
  const int a = OpenNull();
  {
    Fd first(a);
    Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    Fd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_FALSE(IsOpen(a));

  const int b = OpenNull();
  {
    Fd held(b);
    Fd back(held.release());
    EXPECT_FALSE(held);
  }
  EXPECT_FALSE(IsOpen(b));

  // Assigning or resetting closes what was held.
  const int c = OpenNull(), d = OpenNull(), e = OpenNull();
  Fd owner(c);
  owner = Fd(d);
  EXPECT_FALSE(IsOpen(c));
  owner.reset(e);
  EXPECT_FALSE(IsOpen(d));
  owner.reset();
  EXPECT_FALSE(IsOpen(e));
  EXPECT_FALSE(owner);
}

TEST(Fd, CloseAndSyncFolderReportWhatFailed) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-fd-" + RandomAlphanumeric(8));
  ASSERT_TRUE(MkdirAll(dir.string(), 0700));
  const std::string file = (dir / "f").string(), missing = (dir / "gone").string();
  ASSERT_TRUE(WriteFileAtomic(file, std::string("x"), 0600));

  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // Kept aside because f no longer holds the number after Close.
  const int raw = f.get();
  EXPECT_TRUE(f.Close(file));
  EXPECT_FALSE(f);
  EXPECT_FALSE(IsOpen(raw));

  struct Case {
    std::string folder;
    bool ok;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {dir.string(), true, ErrorKind::kOther, ""},
      {missing, false, ErrorKind::kNotFound, "open " + missing + ": no such file or directory"},
      {file, false, ErrorKind::kOther, "open " + file + ": not a directory"},
  };
  // Only the absent folder maps to kNotFound; a plain file opened as a folder is kOther.
  for (const auto& c : cases) {
    auto st = SyncFolder(c.folder);
    ASSERT_EQ(st.has_value(), c.ok) << c.folder;
    if (c.ok) continue;
    EXPECT_EQ(st.error().kind(), c.kind) << c.folder;
    EXPECT_EQ(st.error().text(), c.text);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk
