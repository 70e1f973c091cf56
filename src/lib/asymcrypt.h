// Public-key sealing: OpenPGP encryption to a key with a detached signature by
// another, and the matching openers. Keys are in key text form. Pure functions,
// safe to call from several threads at once; private key copies are wiped.
#pragma once

#include <string_view>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

struct EncryptedMessage {
  Bytes Data;       // binary OpenPGP message
  Bytes Signature;  // binary detached signature over the plaintext
};

Result<EncryptedMessage> AsymEncryptAndSign(std::string_view publicEncryptionKey,
                                            std::string_view privateSignatureKey, const Bytes& data);
// Decrypts without any signature check.
Result<Bytes> AsymDecrypt(std::string_view privateKey, const Bytes& data);
// Decrypts, then returns the plaintext only if `signature` verifies with the contact's key.
Result<Bytes> AsymDecryptAndCheck(std::string_view myPrivateEncryptionKey, std::string_view myContactPublicKey,
                                  const Bytes& data, const Bytes& signature);

}  // namespace vesk
