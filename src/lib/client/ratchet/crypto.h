// The primitives of the Double Ratchet as this protocol fixes them, on OpenSSL 3:
// X25519, HKDF-SHA256, HMAC-SHA256 and AES-256-CTR, the two chain derivations
// and the authenticated message encryption. Every function is pure apart from
// key generation, and safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// Size of every X25519 key, chain key and message key.
inline constexpr size_t kDRKeySize = 32;
// IV in front and tag behind the ciphertext: the least a ratchet payload can be.
inline constexpr size_t kDRPayloadOverhead = 16 + 32;

// Info texts of the two HKDF uses; every client of the protocol has the same two.
inline constexpr std::string_view kDRRootChainLabel = "rsZUpEuXUqqwXBvSy3EcievAh4cMj6QL";
inline constexpr std::string_view kDRMessageKeyLabel = "pcwSByyx2CRdryCffXJwy7xgVZWtW5Sh";

// Overwrites the octets with zeros; for key material about to be dropped.
void WipeBytes(Bytes& b);

// A ratchet key pair in the form the ratchet takes it: raw 32-octet X25519
// private and public keys. The private half is wiped on destruction.
struct drLocalPair {
  Bytes priv;
  Bytes pub;

  drLocalPair() = default;
  drLocalPair(Bytes privateKey, Bytes publicKey) : priv(std::move(privateKey)), pub(std::move(publicKey)) {}
  drLocalPair(const drLocalPair&) = default;
  drLocalPair(drLocalPair&&) noexcept = default;
  drLocalPair& operator=(const drLocalPair& o);
  drLocalPair& operator=(drLocalPair&& o) noexcept;
  ~drLocalPair() { WipeBytes(priv); }

  const Bytes& PrivateKey() const { return priv; }
  const Bytes& PublicKey() const { return pub; }
};

// Source of fresh ratchet key pairs; tests inject fixed pairs through it.
using DRKeyPairSource = std::function<Result<drLocalPair>()>;

// A fresh pair: 32 random octets clamped as X25519 requires, and their public key.
Result<drLocalPair> GenerateDRKeyPair();

// The X25519 public key (base-point product) of a 32-octet private key.
Result<Bytes> X25519PublicKey(const Bytes& privateKey);
// The X25519 shared secret; both keys must be 32 octets. Fails on an all-zero
// result (a low-order public key).
Result<Bytes> X25519(const Bytes& privateKey, const Bytes& publicKey);

// HKDF-SHA256 (extract and expand) of `length` octets.
Result<Bytes> HkdfSha256(const Bytes& ikm, const Bytes& salt, std::string_view info, size_t length);
Result<Bytes> HmacSha256(const Bytes& key, const uint8_t* data, size_t len);
// AES-256-CTR with a 32-octet key and 16-octet initial counter block; encrypts and decrypts.
Result<Bytes> Aes256Ctr(const Bytes& key, const uint8_t* iv, const uint8_t* data, size_t len);

// Outputs of the two chain derivations; the secrets are wiped on destruction.
struct DRChainStep {
  Bytes next;  // new root key (KDF_RK) or next chain key (KDF_CK)
  Bytes key;   // new chain key (KDF_RK) or message key (KDF_CK)
  DRChainStep() = default;
  DRChainStep(DRChainStep&&) noexcept = default;
  DRChainStep(const DRChainStep&) = delete;
  ~DRChainStep() { WipeBytes(next); WipeBytes(key); }
};

// KDF_RK: HKDF-SHA256 over the DH output salted with the root key; octets 0-31
// are the new root key, 32-63 the chain key (the header key at 64-95 is unused).
Result<DRChainStep> DRKdfRootKey(const Bytes& rootKey, const Bytes& dhOutput);
// KDF_CK: HMAC-SHA256 of the chain key over 0x0F (next chain key) and 0x10 (message key).
Result<DRChainStep> DRKdfChainKey(const Bytes& chainKey);

// IV || AES-256-CTR(plaintext) || HMAC-SHA256(ad || IV || ciphertext), with
// key, authentication key and IV expanded from the message key.
Result<Bytes> DRSealMessage(const Bytes& messageKey, const Bytes& plaintext, const Bytes& ad);
// The inverse of DRSealMessage; "invalid signature" when the tag does not match.
Result<Bytes> DROpenMessage(const Bytes& messageKey, const Bytes& payload, const Bytes& ad);

}  // namespace vesk::client
