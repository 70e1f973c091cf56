// SecretBytes: an octet vector whose every buffer is wiped before it is
// released, growth included, for private key material, derived keys and
// plaintext in transit. A plain value type; not shared between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/util/wipingallocator.h"

namespace vesk::pgp {

using vesk::WipingAllocator;

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// By memcpy: the library's vector copies octet by octet for any allocator but
// its own, which made every buffer a sealed file passes through cost a
// byte loop.
inline void Append(SecretBytes& out, const uint8_t* p, size_t n) {
  if (n == 0) return;
  const size_t old = out.size();
  if (out.capacity() - old < n) {
    SecretBytes grown;
    grown.reserve(std::max(old + n, 2 * out.capacity()));
    grown.resize(old + n);
    if (old != 0) std::memcpy(grown.data(), out.data(), old);
    out.swap(grown);
  } else {
    out.resize(old + n);
  }
  std::memcpy(out.data() + old, p, n);
}

}  // namespace vesk::pgp
