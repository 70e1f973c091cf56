// File helpers. WriteFileAtomic is how every piece of user state reaches disk:
// a temporary file in the same folder, fsync, rename, so a reader sees the old
// content or the new, never a mix. Thread-safe (distinct temporary names).
#pragma once

#include <string>
#include <sys/types.h>

#include "lib/util/encoding.h"
#include "lib/util/fd.h"

namespace vesk {

// Writes data to path atomically. A new file gets `mode` (before the umask);
// an existing file keeps its permission bits unless force_mode is set. A
// failure to sync the folder after the rename is an error too: the new
// content is in place then, but may not survive a crash.
Status WriteFileAtomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode, bool force_mode = false);
inline Status WriteFileAtomic(const std::string& path, const Bytes& data, mode_t mode, bool force_mode = false) {
  return WriteFileAtomic(path, data.data(), data.size(), mode, force_mode);
}
inline Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, bool force_mode = false) {
  return WriteFileAtomic(path, reinterpret_cast<const uint8_t*>(data.data()), data.size(), mode, force_mode);
}

// WriteFileAtomic for content written piece by piece: nothing shows at path
// until Commit; a writer dropped before it leaves no trace.
class AtomicWriter {
 public:
  AtomicWriter() = default;
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  Status Open(const std::string& path, mode_t mode, bool force_mode = false);
  Status Append(const uint8_t* data, size_t len);
  Status Commit();
  // The temporary file's descriptor while open, for a lock on the file; still
  // owned here (a dup keeps such a lock past Commit).
  int fd() const { return fd_.get(); }

 private:
  std::string path_, dir_, tmp_;
  mode_t finalMode_ = 0;
  bool chmod_ = false;
  Fd fd_;
};

// Whole file content; errors read "open <path>: <reason>".
Result<Bytes> ReadFile(const std::string& path);
Result<std::string> ReadFileString(const std::string& path);

bool FileExists(const std::string& path);

// mkdir -p with the given mode for every folder created.
Status MkdirAll(const std::string& path, mode_t mode);

// The last element of a slash-separated path ("a/b/c.txt" -> "c.txt").
std::string BaseName(const std::string& path);
// a + "/" + b, without doubling a trailing slash of a.
std::string JoinPath(const std::string& a, const std::string& b);

// Error text for errno in the form "<op> <path>: <strerror>".
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace vesk
