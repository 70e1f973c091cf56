// KeyPair: one OpenPGP key pair as records store it, both halves in key text
// form (padded Base64 of the binary transferable key, no line breaks).
// Plain value type; all functions are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/util/json.h"
#include "lib/util/time.h"

namespace vesk {

// An opened OpenPGP key (RNP handles); released and wiped on destruction.
class CryptoKey;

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

// {"public":..,"private":..,"generated":..}; the first two omitted when empty.
OrderedJson KeyPairToJson(const KeyPair& kp);
Result<KeyPair> KeyPairFromJson(const Json& j);

}  // namespace vesk
