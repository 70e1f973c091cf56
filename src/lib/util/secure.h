// SecureBuffer: secret octets in locked, guarded memory (libsodium) that is
// wiped when the buffer is destroyed. Movable, not copyable; not thread-safe
// by itself (callers guard shared buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::string_view data);
  SecureBuffer(const uint8_t* data, size_t len);
  ~SecureBuffer();
  SecureBuffer(SecureBuffer&& o) noexcept;
  SecureBuffer& operator=(SecureBuffer&& o) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A view of the content as text; valid while the buffer lives.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  void reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Overwrites a string's characters with zeros (compiler cannot drop it).
void Wipe(std::string& s);
void Wipe(void* p, size_t n);

}  // namespace vesk
