#include "lib/util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/util/fd.h"
#include "lib/util/random.h"

namespace vesk {

Error PathError(const std::string& op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ENOSPC || err == EDQUOT) kind = ErrorKind::kNoSpace;
  return Error(kind, op + " " + path + ": " + reason);
}

std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

Status WriteFileAtomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode, bool force_mode) {
  std::string dir = ".";
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);

  mode_t final_mode = mode;
  bool keep_existing = false;
  struct stat st {};
  if (!force_mode && ::stat(path.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
    keep_existing = true;
  }

  std::string tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-" + RandomAlphanumeric(10));
  // A new file gets its mode through open(), so the kernel applies the umask
  // (reading the umask would mean changing it, which races with other threads).
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (keep_existing || force_mode) ? 0600 : final_mode));
  if (!fd) return Fail(PathError("open", path, errno));
  auto cleanup = [&](const Error& e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(fd.get(), data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return cleanup(PathError("write", path, errno));
    }
    off += static_cast<size_t>(w);
  }
  if ((keep_existing || force_mode) && ::fchmod(fd.get(), final_mode) != 0) return cleanup(PathError("chmod", path, errno));
  if (::fsync(fd.get()) != 0) return cleanup(PathError("sync", path, errno));
  if (auto closed = fd.Close(path); !closed) {
    ::unlink(tmp.c_str());
    return closed;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  // The rename lasts only once the folder is synced; until then the write is
  // not done, whatever the file holds.
  return SyncFolder(dir);
}

Result<Bytes> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  Bytes out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

Result<std::string> ReadFileString(const std::string& path) {
  auto b = ReadFile(path);
  if (!b) return Fail(b.error());
  return ToString(*b);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", cur, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace vesk
