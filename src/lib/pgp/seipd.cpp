#include "lib/pgp/seipd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/pgp/packet.h"
#include "lib/pgp/s2k.h"

namespace vesk::pgp {

namespace {
constexpr size_t kBlock = 16;      // AES
constexpr size_t kMdcLen = 2 + 20;  // 0xD3 0x14, SHA-1
constexpr uint8_t kMdcHeader[2] = {0xD3, 0x14};
// Larger data goes to RNP, which streams it; this reader holds a few copies.
constexpr size_t kMaxLen = 64u << 20;
}  // namespace

Result<std::optional<SecretBytes>> OpenSimpleSeipd(uint8_t algo, const SecretBytes& key, const uint8_t* packet,
                                                   size_t len) {
  const std::optional<SecretBytes> notSimple;
  if (algo < 7 || algo > 9 || key.size() != CipherKeySize(algo)) return notSimple;
  if (PeekTag(packet, len) != kTagSeipd || len > kMaxLen) return notSimple;
  auto p = ReadJoinedPacket(packet, len);
  if (!p) return std::unexpected(p.error());
  if (p->totalLen != len || p->body.empty() || p->body[0] != 1) return notSimple;

  // Version octet, then CFB with a zero IV and no resynchronisation over the
  // random prefix (a block and its last two octets again), the data and the
  // modification detection code.
  const uint8_t* cipher = p->body.data() + 1;
  const size_t n = p->body.size() - 1;
  if (n < kBlock + 2 + kMdcLen) return Fail("truncated encrypted data");
  SecretBytes plain(n);
  if (auto s = CfbCrypt(algo, key.data(), cipher, n, plain.data(), false); !s) return std::unexpected(s.error());

  SecretBytes digest(EVP_MAX_MD_SIZE);
  unsigned digestLen = 0;
  const size_t hashed = n - 20;  // prefix, data and the code's own two octets
  if (EVP_Digest(plain.data(), hashed, digest.data(), &digestLen, EVP_sha1(), nullptr) != 1 || digestLen != 20)
    return Fail("hash unavailable: SHA1");
  // Every check runs whatever the others found, and nothing is read before
  // the whole packet has passed.
  const bool prefixOk = (plain[kBlock - 2] == plain[kBlock]) & (plain[kBlock - 1] == plain[kBlock + 1]);
  const bool mdcOk = (CRYPTO_memcmp(plain.data() + n - kMdcLen, kMdcHeader, 2) == 0) &
                     (CRYPTO_memcmp(plain.data() + hashed, digest.data(), 20) == 0);
  if (!prefixOk || !mdcOk) return Fail("integrity check failed");

  const uint8_t* inner = plain.data() + kBlock + 2;
  const size_t innerLen = n - kBlock - 2 - kMdcLen;
  if (PeekTag(inner, innerLen) != kTagLiteral) return notSimple;
  auto lit = ReadJoinedPacket(inner, innerLen);
  if (!lit) return std::unexpected(lit.error());
  if (lit->totalLen != innerLen) return notSimple;  // signatures or more packets follow
  // Format octet, file name (length-prefixed), date, then the data.
  const SecretBytes& b = lit->body;
  if (b.size() < 2 || b.size() < 2 + size_t(b[1]) + 4) return Fail("malformed literal data packet");
  return SecretBytes(b.begin() + 2 + b[1] + 4, b.end());
}

}  // namespace vesk::pgp
