// SecretBytes: an octet vector whose every buffer is wiped before it is
// released, growth included, for private key material, derived keys and
// plaintext in transit. A plain value type; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/util/wipingallocator.h"

namespace vesk::pgp {

using vesk::WipingAllocator;

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline void Append(SecretBytes& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

}  // namespace vesk::pgp
