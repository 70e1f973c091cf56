#include "lib/pgp/keygen.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <sodium.h>

#include "lib/pgp/packet.h"

namespace vesk::pgp {
namespace {

// Curve OIDs without their DER tag and length (RFC 4880bis 9.2).
constexpr uint8_t kOidEd25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr uint8_t kOidCurve25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};

constexpr uint8_t kSigPositiveCert = 0x13;
constexpr uint8_t kSigSubkeyBinding = 0x18;

// Signature subpacket types.
constexpr uint8_t kSubCreationTime = 2;
constexpr uint8_t kSubPrefCipher = 11;
constexpr uint8_t kSubIssuer = 16;
constexpr uint8_t kSubPrefHash = 21;
constexpr uint8_t kSubPrefCompression = 22;
constexpr uint8_t kSubKeyServerPrefs = 23;
constexpr uint8_t kSubPrimaryUserId = 25;
constexpr uint8_t kSubKeyFlags = 27;
constexpr uint8_t kSubFeatures = 30;
constexpr uint8_t kSubIssuerFingerprint = 33;

void putSubpacket(SecretBytes& out, uint8_t type, std::initializer_list<uint8_t> data) {
  PutU8(out, static_cast<uint8_t>(data.size() + 1));
  PutU8(out, type);
  out.insert(out.end(), data.begin(), data.end());
}

void putSubpacket(SecretBytes& out, uint8_t type, const uint8_t* data, size_t n) {
  PutU8(out, static_cast<uint8_t>(n + 1));
  PutU8(out, type);
  PutBytes(out, data, n);
}

// The public part of a key packet: version, creation time, algorithm, curve and point.
SecretBytes publicBody(uint32_t created, uint8_t algo, const uint8_t* oid, size_t oidLen, const uint8_t point[32]) {
  SecretBytes b;
  PutU8(b, 4);
  PutU32(b, created);
  PutU8(b, algo);
  PutU8(b, static_cast<uint8_t>(oidLen));
  PutBytes(b, oid, oidLen);
  std::array<uint8_t, 33> prefixed{0x40};  // native point format
  std::copy_n(point, 32, prefixed.begin() + 1);
  PutMpi(b, prefixed.data(), prefixed.size());
  if (algo == kPkEcdh) {
    // KDF parameters: reserved length 3, version 1, SHA-512, AES-256 key wrap.
    for (uint8_t v : {uint8_t(3), uint8_t(1), kHashSha512, kCipherAes256}) PutU8(b, v);
  }
  return b;
}

// Public body + unencrypted secret MPI + two-octet checksum.
SecretBytes secretBody(const SecretBytes& pub, const uint8_t* secret, size_t n) {
  SecretBytes b = pub;
  PutU8(b, 0);  // S2K usage: not protected
  size_t start = b.size();
  PutMpi(b, secret, n);
  uint16_t sum = 0;
  for (size_t i = start; i < b.size(); ++i) sum = static_cast<uint16_t>(sum + b[i]);
  PutU16(b, sum);
  return b;
}

// A key packet body as signatures and fingerprints hash it.
// The key as signatures and fingerprints hash it (V4Fingerprint writes the
// same header).
void putHashedKey(SecretBytes& out, const SecretBytes& pubBody) {
  PutU8(out, 0x99);
  PutU16(out, static_cast<uint16_t>(pubBody.size()));
  PutBytes(out, pubBody.data(), pubBody.size());
}

// A v4 signature packet body by the Ed25519 primary key over `covered` (the
// hashed key material and user ID) and the signature's own hashed part.
Result<SecretBytes> signatureBody(SecretBytes covered, uint8_t type, const SecretBytes& hashed,
                                  const std::array<uint8_t, 20>& fp, const uint8_t sk[crypto_sign_SECRETKEYBYTES]) {
  SecretBytes prefix;
  PutU8(prefix, 4);
  PutU8(prefix, type);
  PutU8(prefix, kPkEddsa);
  PutU8(prefix, kHashSha256);
  PutU16(prefix, static_cast<uint16_t>(hashed.size()));
  PutBytes(prefix, hashed.data(), hashed.size());
  PutBytes(covered, prefix.data(), prefix.size());
  PutU8(covered, 0x04);
  PutU8(covered, 0xFF);
  PutU32(covered, static_cast<uint32_t>(prefix.size()));
  std::array<uint8_t, 32> digest{};
  if (EVP_Digest(covered.data(), covered.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
    return Fail("SHA-256 failed");

  std::array<uint8_t, crypto_sign_BYTES> sig{};
  if (crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk) != 0)
    return Fail("Ed25519 signing failed");

  SecretBytes body = prefix;
  SecretBytes unhashed;
  putSubpacket(unhashed, kSubIssuer, fp.data() + 12, 8);
  PutU16(body, static_cast<uint16_t>(unhashed.size()));
  PutBytes(body, unhashed.data(), unhashed.size());
  PutBytes(body, digest.data(), 2);
  PutMpi(body, sig.data(), 32);       // R
  PutMpi(body, sig.data() + 32, 32);  // S
  return body;
}

}  // namespace

Result<SecretBytes> BuildSecretKey(std::string_view userId, uint32_t created) {
  if (sodium_init() < 0) return Fail("libsodium initialisation failed");

  // Primary: Ed25519. The OpenPGP secret is the 32-octet seed.
  std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> edPub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> edSec{};
  // Subkey: X25519, clamped; OpenPGP stores the scalar big-endian.
  std::array<uint8_t, crypto_scalarmult_SCALARBYTES> xSec{};
  std::array<uint8_t, crypto_scalarmult_BYTES> xPub{};
  std::array<uint8_t, 32> xSecBE{};
  struct Wiper {
    std::array<uint8_t, 32>*a, *b, *c;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES>* d;
    ~Wiper() {
      for (auto* p : {a, b, c}) sodium_memzero(p->data(), p->size());
      sodium_memzero(d->data(), d->size());
    }
  } wiper{&seed, &xSec, &xSecBE, &edSec};

  randombytes_buf(seed.data(), seed.size());
  if (crypto_sign_seed_keypair(edPub.data(), edSec.data(), seed.data()) != 0) return Fail("Ed25519 key generation failed");
  randombytes_buf(xSec.data(), xSec.size());
  xSec[0] &= 248;
  xSec[31] &= 127;
  xSec[31] |= 64;
  if (crypto_scalarmult_base(xPub.data(), xSec.data()) != 0) return Fail("X25519 key generation failed");
  std::reverse_copy(xSec.begin(), xSec.end(), xSecBE.begin());

  SecretBytes primaryPub = publicBody(created, kPkEddsa, kOidEd25519, sizeof kOidEd25519, edPub.data());
  SecretBytes subPub = publicBody(created, kPkEcdh, kOidCurve25519, sizeof kOidCurve25519, xPub.data());
  SecretBytes primarySec = secretBody(primaryPub, seed.data(), seed.size());
  SecretBytes subSec = secretBody(subPub, xSecBE.data(), xSecBE.size());
  const auto fp = V4Fingerprint(primaryPub.data(), primaryPub.size());

  uint8_t when[4] = {uint8_t(created >> 24), uint8_t(created >> 16), uint8_t(created >> 8), uint8_t(created)};

  // Positive certification of the user ID, carrying the key's preferences.
  SecretBytes certHashed;
  putSubpacket(certHashed, kSubCreationTime, when, 4);
  putSubpacket(certHashed, kSubKeyFlags, {0x03});  // certify, sign
  putSubpacket(certHashed, kSubPrefCipher, {9, 8, 7});          // AES-256, AES-192, AES-128
  putSubpacket(certHashed, kSubPrefHash, {8, 10, 9, 11});       // SHA-256, SHA-512, SHA-384, SHA-224
  putSubpacket(certHashed, kSubPrefCompression, {2, 3, 1});     // ZLIB, BZip2, ZIP
  putSubpacket(certHashed, kSubFeatures, {0x01});               // modification detection
  putSubpacket(certHashed, kSubKeyServerPrefs, {0x80});         // no-modify
  putSubpacket(certHashed, kSubPrimaryUserId, {0x01});
  SecretBytes issuerFp{4};
  PutBytes(issuerFp, fp.data(), fp.size());
  putSubpacket(certHashed, kSubIssuerFingerprint, issuerFp.data(), issuerFp.size());

  SecretBytes certCovered;
  putHashedKey(certCovered, primaryPub);
  PutU8(certCovered, 0xB4);
  PutU32(certCovered, static_cast<uint32_t>(userId.size()));
  PutBytes(certCovered, reinterpret_cast<const uint8_t*>(userId.data()), userId.size());
  auto cert = signatureBody(std::move(certCovered), kSigPositiveCert, certHashed, fp, edSec.data());
  if (!cert) return std::unexpected(cert.error());

  // Subkey binding: encryption of communications and storage.
  SecretBytes bindHashed;
  putSubpacket(bindHashed, kSubCreationTime, when, 4);
  putSubpacket(bindHashed, kSubKeyFlags, {0x0C});
  putSubpacket(bindHashed, kSubIssuerFingerprint, issuerFp.data(), issuerFp.size());
  SecretBytes bindCovered;
  putHashedKey(bindCovered, primaryPub);
  putHashedKey(bindCovered, subPub);
  auto binding = signatureBody(std::move(bindCovered), kSigSubkeyBinding, bindHashed, fp, edSec.data());
  if (!binding) return std::unexpected(binding.error());

  SecretBytes out;
  PutPacket(out, kTagSecretKey, primarySec);
  PutPacket(out, kTagUserId, reinterpret_cast<const uint8_t*>(userId.data()), userId.size());
  PutPacket(out, kTagSignature, *cert);
  PutPacket(out, kTagSecretSubkey, subSec);
  PutPacket(out, kTagSignature, *binding);
  return out;
}

}  // namespace vesk::pgp
