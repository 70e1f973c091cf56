// String-to-key specifiers and key derivation (RFC 4880 section 3.7), and the
// CFB step that protects a session key inside a symmetric-key encrypted
// session key packet. Derivation runs on OpenSSL over large repeated blocks,
// so an iterated S2K costs about one plain SHA pass over its octet count.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

inline constexpr uint8_t kS2kSimple = 0;
inline constexpr uint8_t kS2kSalted = 1;
inline constexpr uint8_t kS2kIterated = 3;

struct S2k {
  uint8_t type = kS2kIterated;
  uint8_t hash = 0;
  std::array<uint8_t, 8> salt{};
  uint8_t coded = 0;  // coded count, type 3 only
};

// Octets hashed by an iterated S2K with this coded count.
inline uint64_t S2kCount(uint8_t coded) { return uint64_t(16 + (coded & 15)) << ((coded >> 4) + 6); }

// Decodes the specifier at p; returns its encoded length.
Result<size_t> ParseS2k(const uint8_t* p, size_t n, S2k& out);
void PutS2k(SecretBytes& out, const S2k& s2k);

// Derives keyLen octets from the password. Fails for a hash OpenSSL lacks.
Status DeriveKey(const S2k& s2k, std::string_view password, uint8_t* out, size_t keyLen);

// Key length of an OpenPGP symmetric algorithm, 0 when unknown.
size_t CipherKeySize(uint8_t algo);

// Whether CfbCrypt can run this OpenPGP symmetric algorithm here.
bool CipherAvailable(uint8_t algo);

// Full-block CFB with a zero IV, as encrypted session keys use. Fails for a
// cipher OpenSSL lacks.
Status CfbCrypt(uint8_t algo, const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out, bool encrypt);

}  // namespace vesk::pgp
