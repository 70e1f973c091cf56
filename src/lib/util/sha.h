// SHA-256 digests (OpenSSL). Thread-safe.
#pragma once

#include <string_view>

#include "lib/util/encoding.h"

namespace vesk {

Bytes Sha256(const uint8_t* data, size_t len);
inline Bytes Sha256(std::string_view s) { return Sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline Bytes Sha256(const Bytes& b) { return Sha256(b.data(), b.size()); }

}  // namespace vesk
