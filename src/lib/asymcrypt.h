// Public-key sealing: OpenPGP encryption to a key with a detached signature by
// another, and the matching openers. Keys are in key text form. Pure functions,
// safe to call from several threads at once; private key copies are wiped.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

// How far in our future a key or signature may be dated and still be taken:
// another machine's clock may run that far ahead of ours (default 600 s).
// Process-wide; set once at start-up.
void SetClockAllowance(int64_t seconds);
int64_t ClockAllowance();

// What a contact sealed, and what we seal, takes keys and signatures dated
// this far in our future: a clock that was wrong when a message was written
// must not lose it. Freshness is the servers' concern, not the contacts'.
inline constexpr int64_t kContactClockAllowance = 2 * 86400;

struct EncryptedMessage {
  Bytes Data;       // binary OpenPGP message
  Bytes Signature;  // binary detached signature over the plaintext
};

// Takes keys dated up to kContactClockAllowance in our future.
Result<EncryptedMessage> AsymEncryptAndSign(std::string_view publicEncryptionKey,
                                            std::string_view privateSignatureKey, const Bytes& data);
// Decrypts without any signature check; our key may be dated up to
// kContactClockAllowance in our future.
Result<Bytes> AsymDecrypt(std::string_view privateKey, const Bytes& data);
// Decrypts, then returns the plaintext only if `signature` verifies with the
// contact's key. Keys and the signature may be dated up to allowanceSeconds in
// our future (ClockAllowance() when negative).
Result<Bytes> AsymDecryptAndCheck(std::string_view myPrivateEncryptionKey, std::string_view myContactPublicKey,
                                  const Bytes& data, const Bytes& signature, int64_t allowanceSeconds = -1);

// A binary detached signature over data by the key (its primary), dated now:
// the signature half of AsymEncryptAndSign, for statements that travel in
// the clear.
Result<Bytes> SignDetached(std::string_view privateSignatureKey, const Bytes& data);
// The same, dated at the key's creation instead of now: the same data signed
// again gives the same octets (Ed25519 signatures are deterministic), for
// what is handed out again and compared.
Result<Bytes> SignDetachedAtKeyCreation(std::string_view privateSignatureKey, const Bytes& data);
// Holds when `signature` is a detached signature over data by publicKey.
// The key and signature may be dated up to allowanceSeconds in our future
// (ClockAllowance() when negative).
Status CheckDetached(std::string_view publicKey, const Bytes& data, const Bytes& signature,
                     int64_t allowanceSeconds = -1);

}  // namespace vesk
