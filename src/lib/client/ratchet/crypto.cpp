/*
 * Wraps OpenSSL's key agreement, key derivation, MAC and cipher calls and builds the steps of the
 * Double Ratchet on them. The chain derivations turn one key into a successor and a key to use.
 * Sealing and opening both expand the message key into the same three parts; sealing encrypts and
 * then tags, opening checks the tag and then decrypts. Failures come back as Result errors, with
 * OpenSSL's reason added where it left one.
 */
#include "lib/client/ratchet/crypto.h"

#include <memory>
#include <mutex>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "lib/util/random.h"
#include "lib/util/secure.h"

namespace vesk::client {

namespace {

// These deleters let the pointer aliases below release OpenSSL objects on every return path, early
// error returns included.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The reason of the last OpenSSL error behind `what`; drains the error queue.
std::unexpected<Error> OpenSslFail(const std::string& what) {
  // ERR_get_error takes the oldest queued entry, usually the root cause. Clearing the rest keeps
  // it from turning up in the message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Fail(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Fail(what + ": " + buf);
}

// Fetched once: a fetch per call would walk the provider store every time.
EVP_KDF* HkdfAlgorithm() {
  // Initialisation of a local static runs once even with several threads. A failed fetch leaves
  // null, which HkdfSha256 checks before use.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

Result<PkeyPtr> RawX25519Key(const Bytes& key, bool isPrivate) {
  if (key.size() != kDRKeySize)
    return Fail(std::string("X25519 ") + (isPrivate ? "private" : "public") + " key must be 32 octets, got " +
                std::to_string(key.size()));
  EVP_PKEY* p = isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size())
                          : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  if (!p) return OpenSslFail("X25519 key");
  // Ownership passes to the caller here; the pointer frees the key.
  return PkeyPtr(p);
}

}  // namespace

void WipeBytes(Bytes& b) {
  if (!b.empty()) Wipe(b.data(), b.size());
}

drLocalPair& drLocalPair::operator=(const drLocalPair& o) {
  // Without this test a self-assignment would wipe the very key it is about to copy.
  if (this != &o) {
    WipeBytes(priv);
    priv = o.priv;
    pub = o.pub;
  }
  return *this;
}

drLocalPair& drLocalPair::operator=(drLocalPair&& o) noexcept {
  if (this != &o) {
    // Moving a vector in can free the old buffer with the key still in it, so the old key is
    // overwritten first.
    WipeBytes(priv);
    priv = std::move(o.priv);
    pub = std::move(o.pub);
  }
  return *this;
}

Result<drLocalPair> GenerateDRKeyPair() {
  Bytes priv = RandomBytes(kDRKeySize);
  // Clamping clears the three lowest bits of the scalar, clears the top bit and sets the one below
  // it. An octet 0 of 0xFF becomes 0xF8; an octet 31 of 0xFF becomes 0x7F, and one of 0x00 becomes
  // 0x40.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  auto pub = X25519PublicKey(priv);
  if (!pub) {
    WipeBytes(priv);
    return Fail(pub.error());
  }
  return drLocalPair(std::move(priv), std::move(*pub));
}

Result<Bytes> X25519PublicKey(const Bytes& privateKey) {
  auto key = RawX25519Key(privateKey, true);
  if (!key) return Fail(key.error());
  Bytes pub(kDRKeySize);
  size_t len = pub.size();
  // len goes in as the buffer size and comes back as the octets written, so both the call and the
  // length are checked.
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &len) != 1 || len != kDRKeySize)
    return OpenSslFail("X25519 public key");
  return pub;
}

Result<Bytes> X25519(const Bytes& privateKey, const Bytes& publicKey) {
  auto priv = RawX25519Key(privateKey, true);
  if (!priv) return Fail(priv.error());
  auto pub = RawX25519Key(publicKey, false);
  if (!pub) return Fail(pub.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub->get()) != 1)
    return OpenSslFail("X25519");
  Bytes out(kDRKeySize);
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret here, which a low-order public key gives.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kDRKeySize) {
    // A failed derivation may already have written part of a secret into the buffer.
    WipeBytes(out);
    return OpenSslFail("X25519");
  }
  return out;
}

Result<Bytes> HkdfSha256(const Bytes& ikm, const Bytes& salt, std::string_view info, size_t length) {
  EVP_KDF* kdf = HkdfAlgorithm();
  if (!kdf) return OpenSslFail("HKDF");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return OpenSslFail("HKDF");
  char digest[] = "SHA256";
  // Room for four parameters and the end marker. Salt and info are optional, so n tracks the next
  // free slot; without either, the marker lands in slot 2.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // An absent salt is HKDF's default of zero octets; OpenSSL wants it left out.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    WipeBytes(out);
    return OpenSslFail("HKDF");
  }
  return out;
}

Result<Bytes> HmacSha256(const Bytes& key, const uint8_t* data, size_t len) {
  Bytes out(32);
  unsigned int outLen = 0;
  static const uint8_t kNoKey = 0;  // HMAC() wants a non-null key even when it is empty
  if (!HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data, len, out.data(),
            &outLen) ||
      outLen != out.size())
    return OpenSslFail("HMAC-SHA256");
  return out;
}

Result<Bytes> Aes256Ctr(const Bytes& key, const uint8_t* iv, const uint8_t* data, size_t len) {
  // OpenSSL takes the key as a bare pointer and reads 32 octets, so a shorter key would be read
  // past its end. The same holds for iv, whose 16 octets the caller must provide.
  if (key.size() != 32) return Fail("AES-256-CTR key must be 32 octets");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1)
    return OpenSslFail("AES-256-CTR");
  Bytes out(len);
  int outLen = 0, finalLen = 0;
  // CTR adds no padding, so the output is exactly as long as the input. Empty input skips the
  // update call, and data is then not read.
  if ((len && EVP_EncryptUpdate(ctx.get(), out.data(), &outLen, data, static_cast<int>(len)) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + outLen, &finalLen) != 1 ||
      static_cast<size_t>(outLen + finalLen) != len)
    return OpenSslFail("AES-256-CTR");
  return out;
}

Result<DRChainStep> DRKdfRootKey(const Bytes& rootKey, const Bytes& dhOutput) {
  // A shorter HKDF output is a prefix of a longer one, so the 32 octets left over do not change
  // the two keys taken here.
  auto okm = HkdfSha256(dhOutput, rootKey, kDRRootChainLabel, 96);
  if (!okm) return Fail(okm.error());
  DRChainStep s;
  s.next.assign(okm->begin(), okm->begin() + 32);
  s.key.assign(okm->begin() + 32, okm->begin() + 64);
  WipeBytes(*okm);
  return s;
}

Result<DRChainStep> DRKdfChainKey(const Bytes& chainKey) {
  static const uint8_t kChainByte = 0x0F, kMessageByte = 0x10;
  // Both MACs run over the same chain key but different octets, so a message key reveals neither
  // the next chain key nor other message keys.
  auto next = HmacSha256(chainKey, &kChainByte, 1);
  if (!next) return Fail(next.error());
  auto mk = HmacSha256(chainKey, &kMessageByte, 1);
  if (!mk) return Fail(mk.error());
  DRChainStep s;
  s.next = std::move(*next);
  s.key = std::move(*mk);
  return s;
}

namespace {

// Encryption key (0-31), authentication key (32-63) and IV (64-79) of one message.
struct MessageKeys {
  Bytes enc, auth, iv;
  // Declaring a destructor suppresses the implicit move, so returning a local into a Result copies
  // it, and the local's own buffers are wiped as it goes.
  ~MessageKeys() { WipeBytes(enc); WipeBytes(auth); WipeBytes(iv); }
};

Result<MessageKeys> ExpandMessageKey(const Bytes& messageKey) {
  static const Bytes kZeroSalt(32, 0);
  // The three ranges below must add up to the 80 octets asked for: 32 + 32 + 16.
  auto okm = HkdfSha256(messageKey, kZeroSalt, kDRMessageKeyLabel, 80);
  if (!okm) return Fail(okm.error());
  MessageKeys k;
  k.enc.assign(okm->begin(), okm->begin() + 32);
  k.auth.assign(okm->begin() + 32, okm->begin() + 64);
  k.iv.assign(okm->begin() + 64, okm->end());
  WipeBytes(*okm);
  return k;
}

Result<Bytes> Tag(const Bytes& authKey, const Bytes& ad, const uint8_t* ivAndCiphertext, size_t len) {
  Bytes input;
  input.reserve(ad.size() + len);
  input.insert(input.end(), ad.begin(), ad.end());
  input.insert(input.end(), ivAndCiphertext, ivAndCiphertext + len);
  return HmacSha256(authKey, input.data(), input.size());
}

}  // namespace

Result<Bytes> DRSealMessage(const Bytes& messageKey, const Bytes& plaintext, const Bytes& ad) {
  auto keys = ExpandMessageKey(messageKey);
  if (!keys) return Fail(keys.error());
  auto ct = Aes256Ctr(keys->enc, keys->iv.data(), plaintext.data(), plaintext.size());
  if (!ct) return Fail(ct.error());
  Bytes out;
  out.reserve(kDRPayloadOverhead + plaintext.size());
  out.insert(out.end(), keys->iv.begin(), keys->iv.end());
  out.insert(out.end(), ct->begin(), ct->end());
  // The tag covers out as it stands, so IV and ciphertext must be in place before this call and
  // the tag goes last. A 5-octet plaintext gives 16 + 5 + 32 = 53 octets.
  auto tag = Tag(keys->auth, ad, out.data(), out.size());
  if (!tag) return Fail(tag.error());
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

Result<Bytes> DROpenMessage(const Bytes& messageKey, const Bytes& payload, const Bytes& ad) {
  if (payload.size() < kDRPayloadOverhead)
    return Fail("payload of " + std::to_string(payload.size()) + " octets is shorter than the " +
                std::to_string(kDRPayloadOverhead) + " of IV and tag");
  auto keys = ExpandMessageKey(messageKey);
  if (!keys) return Fail(keys.error());
  // The length check above keeps this subtraction from wrapping. A 53-octet payload has a body of
  // 21, of which 5 are ciphertext; one of 48 opens to an empty plaintext.
  size_t body = payload.size() - 32;
  auto tag = Tag(keys->auth, ad, payload.data(), body);
  if (!tag) return Fail(tag.error());
  // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not tell how much
  // of a tag was right. Comparing before decrypting means no plaintext of an altered payload is
  // ever returned.
  if (CRYPTO_memcmp(tag->data(), payload.data() + body, 32) != 0) return Fail("invalid signature");
  // The IV travels in the payload; once the tag holds it is the one the key gives.
  return Aes256Ctr(keys->enc, payload.data(), payload.data() + 16, body - 16);
}

}  // namespace vesk::client
