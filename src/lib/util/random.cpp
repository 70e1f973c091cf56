/*
 * Draws octets from OpenSSL's RAND_bytes and builds bounded integers, UUIDs and random names on
 * them.
 */
#include "lib/util/random.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace vesk {

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("fatal: system random source failed\n", stderr);
    std::abort();
  }
  return out;
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    Bytes b = RandomBytes(8);
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    // Values at or above limit are drawn again, as they would favour small remainders. For bound
    // 62 the top 16 of the 2^64 values are rejected.
    if (v < limit) return v % bound;
  }
}

std::string NewUuid() {
  Bytes b = RandomBytes(16);
  // Sets the version digit to 4 (0xab becomes 0x4b); the next line sets the variant bits, so 0xff
  // becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

std::string RandomAlphanumeric(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'A');
  for (auto& c : out) c = kAlphabet[RandomBelow(62)];
  return out;
}

}  // namespace vesk
