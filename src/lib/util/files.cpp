/*
 * Writes and reads whole files, with failures reported as Errors built by PathError. Written
 * content goes to a hidden temporary file beside the target, in the order Open, Append as often as
 * needed, Commit; only Commit's rename gives it the target's name. While fd_ holds a descriptor
 * the destructor removes the temporary file; once Commit has closed it, that duty is Commit's.
 */
#include "lib/util/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/util/fd.h"
#include "lib/util/random.h"

namespace vesk {

// ENOENT on opening a.txt gives kind kNotFound and the text "open a.txt: no such file or
// directory".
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

AtomicWriter::~AtomicWriter() {
  // Empty when Open failed or Commit got as far as closing; there is then nothing left here to
  // remove.
  if (!fd_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

Status AtomicWriter::Open(const std::string& path, mode_t mode, bool force_mode) {
  path_ = path;
  dir_ = ".";
  auto slash = path.find_last_of('/');
  // "/x" gives "/", "a/b" gives "a", and a bare "b" keeps ".". The temporary file must share the
  // target's folder because rename cannot cross file systems.
  if (slash != std::string::npos) dir_ = slash == 0 ? "/" : path.substr(0, slash);

  finalMode_ = mode;
  chmod_ = force_mode;
  struct stat st {};
  // An existing file's bits are put back exactly by fchmod in Commit, since open() would pass them
  // through the umask; until then the temporary file is 0600.
  if (!force_mode && ::stat(path.c_str(), &st) == 0) {
    finalMode_ = st.st_mode & 07777;
    chmod_ = true;
  }
  tmp_ = JoinPath(dir_, "." + BaseName(path) + ".tmp-" + RandomAlphanumeric(10));
  // A new file gets its mode through open(), so the kernel applies the umask
  // (reading the umask would mean changing it, which races with other threads).
  fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, chmod_ ? 0600 : finalMode_));
  if (!fd_) return Fail(PathError("open", path, errno));
  return {};
}

Status AtomicWriter::Append(const uint8_t* data, size_t len) {
  size_t off = 0;
  while (off < len) {
    // write may take fewer octets than asked, so off moves on by what it took.
    ssize_t w = ::write(fd_.get(), data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

Status AtomicWriter::Commit() {
  if (chmod_ && ::fchmod(fd_.get(), finalMode_) != 0) return Fail(PathError("chmod", path_, errno));
  // Content must be on disk before the rename, or a crash could leave the name on an incomplete
  // file.
  if (::fsync(fd_.get()) != 0) return Fail(PathError("sync", path_, errno));
  if (auto closed = fd_.Close(path_); !closed) {
    ::unlink(tmp_.c_str());
    return closed;
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    // unlink may overwrite errno, so rename's reason is saved first.
    int err = errno;
    ::unlink(tmp_.c_str());
    return Fail(PathError("rename", path_, err));
  }
  // The rename lasts only once the folder is synced; until then the write is
  // not done, whatever the file holds.
  return SyncFolder(dir_);
}

Status WriteFileAtomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode, bool force_mode) {
  AtomicWriter w;
  if (auto st = w.Open(path, mode, force_mode); !st) return st;
  if (auto st = w.Append(data, len); !st) return st;
  return w.Commit();
}

Result<Bytes> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  Bytes out;
  struct stat st {};
  // The size is only a hint for reserve; the loop reads until end of file.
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
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", cur, errno));
  }
  struct stat st {};
  // EEXIST also comes back for a plain file, so the final path is checked to be a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace vesk
