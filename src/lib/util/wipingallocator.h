// WipingAllocator: a standard allocator that overwrites every buffer with
// zeros before releasing it, for containers of secrets (a vector that grows
// would otherwise leave copies of keys in freed memory). Stateless; as
// thread-safe as std::allocator.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/util/secure.h"

namespace vesk {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

}  // namespace vesk
