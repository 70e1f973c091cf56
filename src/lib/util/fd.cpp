#include "lib/util/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "lib/util/files.h"

namespace vesk {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Status Fd::Close(const std::string& path) {
  // Linux frees the descriptor even when close fails, so never retry it.
  int rc = ::close(release());
  if (rc != 0) return Fail(PathError("close", path, errno));
  return {};
}

Status SyncFolder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(PathError("open", folder, errno));
  if (::fsync(dir.get()) != 0) return Fail(PathError("sync", folder, errno));
  return {};
}

}  // namespace vesk
