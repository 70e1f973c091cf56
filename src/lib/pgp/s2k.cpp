/*
 * Derives symmetric keys from passwords through OpenPGP S2K specifiers and runs the CFB encryption
 * those keys are for. A specifier is parsed or written as octets, then DeriveKey hashes salt and
 * password as it directs until the requested key length is filled. Algorithm numbers are mapped to
 * OpenSSL names and fetched at run time, so a known number can still fail when no loaded provider
 * offers it.
 */
#include "lib/pgp/s2k.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "lib/pgp/packet.h"

namespace vesk::pgp {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

const char* hashName(uint8_t algo) {
  switch (algo) {
    case 1: return "MD5";
    case 2: return "SHA1";
    case 3: return "RIPEMD160";
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    case 12: return "SHA3-256";
    case 14: return "SHA3-512";
    default: return nullptr;
  }
}

const char* cfbName(uint8_t algo) {
  switch (algo) {
    case 2: return "DES-EDE3-CFB";
    case 3: return "CAST5-CFB";
    case 4: return "BF-CFB";
    case 7: return "AES-128-CFB";
    case 8: return "AES-192-CFB";
    case 9: return "AES-256-CFB";
    case 11: return "CAMELLIA-128-CFB";
    case 12: return "CAMELLIA-192-CFB";
    case 13: return "CAMELLIA-256-CFB";
    default: return nullptr;
  }
}

// Feeds `count` octets of the repeated unit into ctx; `block` holds whole
// copies of the unit, so each update starts on a unit boundary. Large blocks
// keep the per-call overhead out of the loop.
bool hashRepeated(EVP_MD_CTX* ctx, uint64_t count, const SecretBytes& block) {
  // The block must not be empty, or count would never fall; DeriveKey skips this call when there
  // is nothing to hash. The tail may stop in the middle of a unit, as the count is in octets and
  // not in repetitions.
  while (count >= block.size()) {
    if (EVP_DigestUpdate(ctx, block.data(), block.size()) != 1) return false;
    count -= block.size();
  }
  return count == 0 || EVP_DigestUpdate(ctx, block.data(), count) == 1;
}

}  // namespace

// Returns the octets consumed (2, 10 or 11), so the caller can find what follows the specifier.
// The hash number is not checked here; an unsupported one fails in DeriveKey. Fields that the type
// does not carry keep whatever value out had, and a failed call may already have set type and
// hash.
Result<size_t> ParseS2k(const uint8_t* p, size_t n, S2k& out) {
  if (n < 2) return Fail("truncated S2K specifier");
  out.type = p[0];
  out.hash = p[1];
  switch (out.type) {
    case kS2kSimple:
      return 2;
    case kS2kSalted:
      if (n < 10) return Fail("truncated S2K specifier");
      std::copy_n(p + 2, 8, out.salt.begin());
      return 10;
    case kS2kIterated:
      if (n < 11) return Fail("truncated S2K specifier");
      std::copy_n(p + 2, 8, out.salt.begin());
      out.coded = p[10];
      return 11;
    default:
      return Fail("unsupported S2K type " + std::to_string(out.type));
  }
}

// Mirrors the layout ParseS2k reads, so the field order must change in both together.
void PutS2k(SecretBytes& out, const S2k& s2k) {
  PutU8(out, s2k.type);
  PutU8(out, s2k.hash);
  if (s2k.type == kS2kSalted || s2k.type == kS2kIterated) PutBytes(out, s2k.salt.data(), s2k.salt.size());
  if (s2k.type == kS2kIterated) PutU8(out, s2k.coded);
}

Status DeriveKey(const S2k& s2k, std::string_view password, uint8_t* out, size_t keyLen) {
  const char* name = hashName(s2k.hash);
  if (!name) return Fail("unsupported S2K hash " + std::to_string(s2k.hash));
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, name, nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx) return Fail(std::string("hash unavailable: ") + name);
  const size_t digestLen = static_cast<size_t>(EVP_MD_get_size(md.get()));

  SecretBytes unit;  // what each pass hashes: [salt] password
  if (s2k.type != kS2kSimple) PutBytes(unit, s2k.salt.data(), s2k.salt.size());
  PutBytes(unit, reinterpret_cast<const uint8_t*>(password.data()), password.size());
  uint64_t count = unit.size();
  // The count includes the salt, and the whole unit is hashed at least once even when it is longer
  // than the coded count. The other types hash the unit exactly once.
  if (s2k.type == kS2kIterated) count = std::max<uint64_t>(S2kCount(s2k.coded), unit.size());

  SecretBytes block;
  if (!unit.empty()) {
    // Fills up to 64 KiB with whole units. With 8 salt octets, a 5-octet password and a count of
    // 1024, 78 copies make a 1014-octet block, hashed once and followed by its first 10 octets. A
    // unit over 64 KiB still gets one copy.
    const size_t copies = std::max<size_t>(1, std::min<uint64_t>(count, 64 * 1024) / unit.size());
    block.reserve(copies * unit.size());
    for (size_t i = 0; i < copies; ++i) PutBytes(block, unit.data(), unit.size());
  }

  // Longer keys take further contexts, each preloaded with one more zero octet.
  SecretBytes digest(EVP_MAX_MD_SIZE);
  const uint8_t zeros[64] = {};
  // Pass 0 adds no zeros and each later pass starts over with one more. A 32-octet key from SHA-1
  // takes 20 octets from the first pass and 12 from the second.
  for (size_t done = 0, pass = 0; done < keyLen; ++pass) {
    if (pass > sizeof zeros) return Fail("S2K key too long");
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), zeros, pass) != 1 ||
        (!unit.empty() && !hashRepeated(ctx.get(), count, block)) ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1)
      return Fail("S2K hashing failed");
    size_t take = std::min(digestLen, keyLen - done);
    std::copy_n(digest.begin(), take, out + done);
    done += take;
  }
  return {};
}

// Returns the key size in octets, or 0 for an unknown number. It also knows numbers 1 and 10,
// which cfbName does not map, so a nonzero size does not mean that CfbCrypt can run the cipher.
size_t CipherKeySize(uint8_t algo) {
  switch (algo) {
    case 1: case 3: case 4: case 7: case 11: return 16;  // IDEA, CAST5, Blowfish, AES-128, Camellia-128
    case 2: case 8: case 12: return 24;                  // TripleDES, AES-192, Camellia-192
    case 9: case 10: case 13: return 32;                 // AES-256, Twofish, Camellia-256
    default: return 0;
  }
}

// Fetching asks OpenSSL's loaded providers, so the answer depends on the run-time set-up; older
// ciphers such as CAST5 and Blowfish live in the legacy provider.
bool CipherAvailable(uint8_t algo) {
  const char* name = cfbName(algo);
  if (!name) return false;
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  return cipher != nullptr;
}

// The key must hold CipherKeySize(algo) octets, since no length is passed to check it against. CFB
// needs no padding, so out receives exactly n octets; n must fit in an int.
Status CfbCrypt(uint8_t algo, const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out, bool encrypt) {
  const char* name = cfbName(algo);
  if (!name) return Fail("unsupported cipher " + std::to_string(algo));
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return Fail(std::string("cipher unavailable: ") + name);
  // Sixteen octets cover the largest block size here; ciphers with 8-octet blocks read only the
  // first half.
  const uint8_t iv[16] = {};
  int len = 0, fin = 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + len, &fin) != 1)
    return Fail("CFB failed");
  return {};
}

}  // namespace vesk::pgp
