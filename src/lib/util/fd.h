// Fd owns one file descriptor and closes it when it goes out of scope, so a
// descriptor has one owner and every path out of that owner closes it. It
// moves and never copies. Not thread-safe: one owner, one thread at a time.
#pragma once

#include <string>

#include "lib/error.h"

namespace vesk {

class Fd {
 public:
  Fd() = default;
  // Takes fd (may be negative: an empty owner, as open() failing gives).
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // The descriptor, or -1; still owned here.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing; the caller (or whatever it hands the
  // descriptor to) closes it. Leaves this empty.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (its error is lost; errno is left as it was,
  // so a failure being reported is not clobbered) and takes fd instead.
  void reset(int fd = -1);

  // Closes now for a caller that must know the data is written: close's
  // error as "close <path>: <reason>". Empty afterwards either way.
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

// Makes the entries of folder (a rename, a new file) durable: opens it and
// fsyncs it. Errors read "open <folder>: <reason>" or "sync <folder>: <reason>".
Status SyncFolder(const std::string& folder);

}  // namespace vesk
