// SHA-256 digests (OpenSSL). Thread-safe.
#pragma once

#include <string_view>
#include <utility>

#include "lib/util/encoding.h"

namespace vesk {

Bytes Sha256(const uint8_t* data, size_t len);
inline Bytes Sha256(std::string_view s) { return Sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline Bytes Sha256(const Bytes& b) { return Sha256(b.data(), b.size()); }

// A digest fed piece by piece, for data too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  Sha256Stream(Sha256Stream&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Sha256Stream& operator=(Sha256Stream&& o) noexcept {
    std::swap(ctx_, o.ctx_);
    return *this;
  }
  void Update(const uint8_t* data, size_t len);
  void Update(std::string_view s) { Update(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  Bytes Final();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace vesk
