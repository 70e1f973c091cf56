/*
 * Keeps secrets in libsodium's guarded heap and zeroes them on release. Both constructors that
 * take data end in the pointer-and-length one, which initialises the library before its first
 * allocation, while the destructor and move assignment release through reset().
 */
#include "lib/util/secure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace vesk {

namespace {
void EnsureSodium() {
  static std::once_flag once;
  // Concurrent first users wait here for one initialisation. sodium_init returns 1 when it was
  // already done, so only a negative result is fatal.
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium initialisation failed\n", stderr);
      std::abort();
    }
  });
}
}  // namespace

SecureBuffer::SecureBuffer(std::string_view data)
    : SecureBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

SecureBuffer::SecureBuffer(const uint8_t* data, size_t len) {
  EnsureSodium();
  // sodium_malloc(0) is valid but keep one byte so data() is never null.
  data_ = static_cast<uint8_t*>(sodium_malloc(len ? len : 1));
  if (!data_) {
    std::fputs("fatal: cannot allocate locked memory\n", stderr);
    std::abort();
  }
  // An empty input may carry a null pointer, which memcpy must not get even for zero bytes.
  if (len) std::memcpy(data_, data, len);
  size_ = len;
}

SecureBuffer::~SecureBuffer() { reset(); }

SecureBuffer::SecureBuffer(SecureBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& o) noexcept {
  // Without this test a self-move would free the secret it is meant to keep.
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void SecureBuffer::reset() {
  if (data_) sodium_free(data_);  // wipes before freeing
  data_ = nullptr;
  size_ = 0;
}

void Wipe(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}

void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace vesk
