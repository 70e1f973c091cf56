// SecretBytes: an octet vector whose every buffer is wiped before it is
// released, growth included, for private key material, derived keys and
// plaintext in transit. A plain value type; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/util/secure.h"

namespace vesk::pgp {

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

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline void Append(SecretBytes& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

}  // namespace vesk::pgp
