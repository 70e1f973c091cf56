// A shared library loaded on first use. libcurl and libzbar bring some thirty
// libraries of their own; most commands never speak HTTP or read a QR image,
// so they should not pay for loading them at every start.
// Thread-safe: the library is opened once; the handle is never closed.
#pragma once

#include <mutex>
#include <string>

#include "lib/error.h"

namespace vesk {

class DynLib {
 public:
  // soname: the run-time name, e.g. "libcurl.so.4".
  explicit DynLib(const char* soname) : soname_(soname) {}

  // Address of `symbol`; an error names the library and what failed.
  Result<void*> Symbol(const char* symbol);

  // Resolves `symbol` into a function pointer of the given type.
  template <typename Fn>
  Status Bind(Fn*& out, const char* symbol) {
    auto p = Symbol(symbol);
    if (!p) return std::unexpected(p.error());
    out = reinterpret_cast<Fn*>(*p);
    return {};
  }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string openError_;
};

}  // namespace vesk
