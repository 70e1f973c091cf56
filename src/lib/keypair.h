// KeyPair: one OpenPGP key pair as records store it, both halves in key text
// form (padded Base64 of the binary transferable key, no line breaks).
// CryptoKey: an opened OpenPGP key. KeyPair is a plain value type; all free
// functions here are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/util/json.h"
#include "lib/util/time.h"

struct rnp_ffi_st;
struct rnp_key_handle_st;

namespace vesk {

// An opened OpenPGP key: a private in-memory RNP key store holding one
// transferable key, and the handle of its primary key. Destruction releases
// both (RNP wipes secret material). One object is used by one thread at a
// time; distinct objects are independent.
class CryptoKey {
 public:
  // Imports the first transferable key (public or secret) of a binary
  // serialization. The error text is the cause, for the caller to wrap.
  static Result<std::unique_ptr<CryptoKey>> Parse(const uint8_t* data, size_t len);
  ~CryptoKey();
  CryptoKey(const CryptoKey&) = delete;
  CryptoKey& operator=(const CryptoKey&) = delete;

  // True when the secret material of the primary key is present.
  bool IsPrivate() const;
  // The primary key's fingerprint, upper-case hexadecimal.
  std::string Fingerprint() const;

  rnp_ffi_st* ffi() const { return ffi_; }
  rnp_key_handle_st* handle() const { return key_; }

 private:
  CryptoKey(rnp_ffi_st* ffi, rnp_key_handle_st* key) : ffi_(ffi), key_(key) {}
  rnp_ffi_st* ffi_;
  rnp_key_handle_st* key_;
};

struct KeyPair {
  std::string Public;
  std::string Private;
  Time Generated;

  // The OpenPGP key object of Private.
  Result<std::shared_ptr<CryptoKey>> GetCryptoKeyObject() const;
};

// A fresh v4 key: Ed25519 primary (sign, certify), Curve25519 ECDH subkey
// (KDF SHA-512 / AES-256), user ID "name <mail>", no expiry.
Result<KeyPair> NewKeyPair();

// The primary key's fingerprint of a key in key text form, as people compare
// it: 40 upper-case hexadecimal digits in groups of four ("55CD 7B7F ...").
Result<std::string> KeyTextFingerprint(std::string_view keyText);

// The fingerprint of the one primary key a key text holds, read from its
// packets without the OpenPGP library (pgp::PrimaryKeyFingerprint): the same
// for every framing of the key's packets, so it names the key where its
// text does not. Fails for a text that is not one binary public key.
Result<std::string> KeyIdentity(std::string_view keyText);

// {"public":..,"private":..,"generated":..}; the first two omitted when empty.
OrderedJson KeyPairToJson(const KeyPair& kp);
Result<KeyPair> KeyPairFromJson(const Json& j);

}  // namespace vesk
