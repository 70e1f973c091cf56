/*
 * Encrypts, decrypts, signs and checks messages through RNP, with keys that arrive as Base64 text.
 * Each operation decodes its keys, sets up a pgp::ClockAhead, builds key rings through publicRing
 * or privateRing, and only then works on the message. ClockAhead has to come before the rings,
 * because key validity is judged while they are built. Errors gain a layer of text on the way out,
 * so the outermost one names the operation. The clock allowance is the one changeable value shared
 * between calls; key rings live for a single call.
 */
#include "lib/asymcrypt.h"

#include <algorithm>
#include <atomic>

#include "lib/keypair.h"
#include "lib/pgp/clock.h"
#include "lib/pgp/errors.h"
#include "lib/pgp/inspect.h"
#include "lib/pgp/ops.h"
#include "lib/pgp/rnp.h"
#include "lib/util/secure.h"
#include "lib/util/time.h"

namespace vesk {

using pgp::LayerError;
using pgp::RnpError;

namespace {

// Atomic because operations on several threads may read it. Each of them reads it at most once,
// before it builds a key ring.
std::atomic<int64_t> clockAllowance{600};

using KeyPtr = std::unique_ptr<CryptoKey>;

// The texts of the private-key steps, which differ between the operations.
struct PrivateSteps {
  const char* parse;
  const char* unlock;
  const char* ring;
  bool withCause;  // append ": <cause>"
};
constexpr PrivateSteps kSteps{"unable to parse private key", "unable to unlock key", "unable to create private keyring",
                              false};
// Used by AsymDecrypt alone. With withCause set, a public key given as the private one yields
// "unable to parse the private key: no secret key"; the kSteps operations leave the cause out.
constexpr PrivateSteps kDecryptSteps{"unable to parse the private key", "unable to unlock key",
                                     "unable to create the private key ring", true};

Error stepError(const PrivateSteps& steps, const char* text, const Error& cause) {
  return steps.withCause ? LayerError(text, cause) : LayerError(text);
}

Status rnpStatus(rnp_result_t r) {
  if (r != RNP_SUCCESS) return Fail(RnpError(r));
  return {};
}

// Whether a valid key of the primary's family may serve `usage` ("encrypt",
// "sign"), with its secret material when `secret` is set.
Status usable(rnp_key_handle_t primary, const char* usage, bool secret) {
  bool valid = false;
  if (auto s = rnpStatus(pgp::Rnp().rnp_key_is_valid(primary, &valid)); !s) return s;
  // An invalid primary rules out the whole family, so its subkeys are not even tried.
  if (!valid) return Fail("key is not valid");
  // A query that fails counts as "does not fit" and not as an error, so one odd key cannot hide a
  // good one further on. ok is reused: each && reads it before the next call overwrites it.
  auto fits = [&](rnp_key_handle_t k) {
    bool ok = false, has = true;
    return pgp::Rnp().rnp_key_is_valid(k, &ok) == RNP_SUCCESS && ok &&
           pgp::Rnp().rnp_key_allows_usage(k, usage, &ok) == RNP_SUCCESS && ok &&
           (!secret || (pgp::Rnp().rnp_key_have_secret(k, &has) == RNP_SUCCESS && has));
  };
  if (fits(primary)) return {};
  size_t count = 0;
  if (auto s = rnpStatus(pgp::Rnp().rnp_key_get_subkey_count(primary, &count)); !s) return s;
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t raw = nullptr;
    // A subkey that cannot be fetched is skipped here, while unlockAll stops at the same failure.
    if (pgp::Rnp().rnp_key_get_subkey_at(primary, i, &raw) != RNP_SUCCESS) continue;
    pgp::KeyHandle sub(raw);
    if (fits(sub.get())) return {};
  }
  return Fail(std::string("no usable key to ") + usage);
}

// The recipient or verification key ring: a public key, or the public part
// of a private key.
Result<KeyPtr> publicRing(const Bytes& bin, const char* usage) {
  auto key = CryptoKey::Parse(bin.data(), bin.size());
  if (!key) return Fail(LayerError("unable to parse public key", key.error()));
  if ((*key)->IsPrivate()) {
    // Only secret parts go, since RNP_KEY_REMOVE_PUBLIC is not given; RNP_KEY_REMOVE_SUBKEYS
    // extends the removal to the subkeys.
    if (auto s = rnpStatus(pgp::Rnp().rnp_key_remove((*key)->handle(), RNP_KEY_REMOVE_SECRET | RNP_KEY_REMOVE_SUBKEYS));
        !s)
      return Fail(LayerError("unable to extract public key from private key", s.error()));
  }
  if (auto s = usable((*key)->handle(), usage, false); !s)
    return Fail(LayerError("unable to create new keyring", s.error()));
  return std::move(*key);
}

// Unlocks every secret key of the family with the empty passphrase.
Status unlockAll(rnp_key_handle_t primary) {
  auto unlock = [](rnp_key_handle_t k) -> Status {
    bool secret = false, locked = false;
    // A key with no secret part, or one that is not locked, returns the successful s, so a family
    // with a public-only subkey still passes.
    if (auto s = rnpStatus(pgp::Rnp().rnp_key_have_secret(k, &secret)); !s || !secret) return s;
    if (auto s = rnpStatus(pgp::Rnp().rnp_key_is_locked(k, &locked)); !s || !locked) return s;
    return rnpStatus(pgp::Rnp().rnp_key_unlock(k, ""));
  };
  if (auto s = unlock(primary); !s) return s;
  size_t count = 0;
  if (auto s = rnpStatus(pgp::Rnp().rnp_key_get_subkey_count(primary, &count)); !s) return s;
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (auto s = rnpStatus(pgp::Rnp().rnp_key_get_subkey_at(primary, i, &raw)); !s) return s;
    pgp::KeyHandle sub(raw);
    if (auto s = unlock(sub.get()); !s) return s;
  }
  return {};
}

// The private key ring; the decoded key octets are wiped once RNP holds them.
Result<KeyPtr> privateRing(Bytes& bin, const char* usage, const PrivateSteps& steps) {
  auto key = CryptoKey::Parse(bin.data(), bin.size());
  // Wiped before the parse result is looked at, so a failed parse clears the octets too. bin is
  // the caller's own buffer and cannot be parsed again afterwards.
  Wipe(bin.data(), bin.size());
  if (!key) return Fail(stepError(steps, steps.parse, key.error()));
  if (!(*key)->IsPrivate()) return Fail(stepError(steps, steps.parse, Error("no secret key")));
  if (auto s = unlockAll((*key)->handle()); !s) return Fail(stepError(steps, steps.unlock, s.error()));
  // Opening messages asks for "encrypt" too: usage describes what the public half may do, and the
  // true demands the secret half that goes with it.
  if (auto s = usable((*key)->handle(), usage, true); !s)
    return Fail(stepError(steps, steps.ring, s.error()));
  return std::move(*key);
}

bool anyOf(const std::vector<pgp::KeyId>& named, const std::vector<pgp::KeyId>& ours) {
  for (const auto& id : named)
    if (std::find(ours.begin(), ours.end(), id) != ours.end()) return true;
  return false;
}

// Turns away a message that names none of our secret keys before RNP tries it.
Status addressedTo(const CryptoKey& key, const uint8_t* data, size_t len) {
  auto recipients = pgp::MessageRecipients(data, len);
  if (!recipients) return Fail(recipients.error());
  static const pgp::KeyId kAnyone{};
  // The message passes if unread is set, if it names the default KeyId, or if it names one of our
  // keys; RNP then has the last word. Any other message, one with an empty recipient list
  // included, ends with RNP's own error for a missing key.
  if (recipients->unread || anyOf(recipients->keyIds, {kAnyone}) ||
      anyOf(recipients->keyIds, pgp::FamilyKeyIds(key.handle(), true)))
    return {};
  return Fail(RnpError(RNP_ERROR_NO_SUITABLE_KEY));
}

// Opens a message with the private key ring. Armored input is taken out of
// its armor first so that the recipient check sees its packets: RNP would
// unpack a message that is not encrypted at all, compressed data to any
// size included, before saying so.
Result<pgp::SecretBytes> decrypt(const CryptoKey& key, const Bytes& data) {
  const uint8_t* msg = data.data();
  size_t len = data.size();
  // Declared outside the if because msg may point into it until pgp::Decrypt returns.
  pgp::SecretBytes unarmored;
  if (pgp::LooksArmored(msg, len)) {
    auto binary = pgp::Dearmor(data.data(), data.size());
    if (!binary) return Fail(binary.error());
    unarmored = std::move(*binary);
    msg = unarmored.data();
    len = unarmored.size();
  }
  if (auto s = addressedTo(key, msg, len); !s) return Fail(s.error());
  return pgp::Decrypt(key.ffi(), msg, len, nullptr);
}

// One v4 signature packet, type 0x00, SHA-512, by the primary key, dated now,
// or when the key was made if that is later: a key made while our clock ran
// ahead would otherwise sign "before it existed", which no reader accepts.
// With atKeyCreation, dated when the key was made instead.
Result<Bytes> signDetached(const CryptoKey& key, const Bytes& data, bool atKeyCreation = false) {
  uint32_t created = 0;
  (void)pgp::Rnp().rnp_key_get_creation(key.handle(), &created);
  // With now = 1000 and created = 1200 the date is 1200; once now reaches 1300 it is 1300. With
  // atKeyCreation it is 1200 both times.
  const uint32_t dated = atKeyCreation ? created : std::max(static_cast<uint32_t>(UnixNow()), created);
  auto input = pgp::InputFromMemory(data.data(), data.size());
  if (!input) return Fail(input.error());
  pgp::SecretBytes out;
  auto output = pgp::OutputToBuffer(&out);
  if (!output) return Fail(output.error());
  rnp_op_sign_t raw = nullptr;
  if (auto s = rnpStatus(pgp::Rnp().rnp_op_sign_detached_create(&raw, key.ffi(), input->get(), output->get())); !s)
    return Fail(s.error());
  pgp::SignOp op(raw);
  // Building the braced list runs all four calls from left to right before the loop reads any
  // result. Their order therefore matters: signer, hash and date have to be set before execute.
  // The loop reports the first failure.
  for (rnp_result_t r : {pgp::Rnp().rnp_op_sign_add_signature(op.get(), key.handle(), nullptr),
                         pgp::Rnp().rnp_op_sign_set_hash(op.get(), "SHA512"),
                         pgp::Rnp().rnp_op_sign_set_creation_time(op.get(), dated),
                         pgp::Rnp().rnp_op_sign_execute(op.get())})
    if (auto s = rnpStatus(r); !s) return Fail(s.error());
  // op uses the output, and the output writes into out, so they are released in that order and out
  // is read only when both are finished.
  op.reset();
  output->reset();
  return Bytes(out.begin(), out.end());
}

// Holds when a signature of `sig` over `data` verifies with the key, now.
Status verifyDetached(const CryptoKey& key, const Bytes& data, const Bytes& sig) {
  // This early check reads binary packets only; an armored signature goes straight to RNP. When
  // unnamed is not set and no issuer belongs to the key's family, the signature is refused without
  // any verification. Otherwise RNP decides.
  if (!pgp::LooksArmored(sig.data(), sig.size())) {
    auto issuers = pgp::SignatureIssuers(sig.data(), sig.size());
    if (!issuers) return Fail(issuers.error());
    if (!issuers->unnamed && !anyOf(issuers->keyIds, pgp::FamilyKeyIds(key.handle(), false)))
      return Fail("signed by another key");
  }
  auto dataIn = pgp::InputFromMemory(data.data(), data.size());
  if (!dataIn) return Fail(dataIn.error());
  auto sigIn = pgp::InputFromMemory(sig.data(), sig.size());
  if (!sigIn) return Fail(sigIn.error());
  rnp_op_verify_t raw = nullptr;
  if (auto s = rnpStatus(pgp::Rnp().rnp_op_verify_detached_create(&raw, key.ffi(), dataIn->get(), sigIn->get())); !s)
    return s;
  pgp::VerifyOp op(raw);
  if (auto s = rnpStatus(pgp::Rnp().rnp_op_verify_execute(op.get())); !s) return s;
  size_t count = 0;
  if (auto s = rnpStatus(pgp::Rnp().rnp_op_verify_get_signature_count(op.get(), &count)); !s) return s;
  // Once execute has succeeded, one good signature is enough, at whatever index. A count of 0 ends
  // in the failure below.
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t one = nullptr;
    if (pgp::Rnp().rnp_op_verify_get_signature_at(op.get(), i, &one) == RNP_SUCCESS &&
        pgp::Rnp().rnp_op_verify_signature_get_status(one) == RNP_SUCCESS)
      return {};
  }
  return Fail("no valid signature");
}

// Signs the plaintext and not the ciphertext, so the receiver must decrypt before checking, as
// AsymDecryptAndCheck does. If the recipient key fails, signingKey has not been wiped yet and that
// is left to the caller.
Result<EncryptedMessage> seal(const Bytes& recipientKey, Bytes& signingKey, const Bytes& data) {
  auto recipient = publicRing(recipientKey, "encrypt");
  if (!recipient) return Fail(recipient.error());
  auto signer = privateRing(signingKey, "sign", kSteps);
  if (!signer) return Fail(signer.error());
  pgp::EncryptTo to;
  to.recipient = (*recipient)->handle();
  auto ciphertext = pgp::Encrypt((*recipient)->ffi(), data.data(), data.size(), to);
  if (!ciphertext) return Fail(LayerError("unable to encrypt message"));
  auto signature = signDetached(**signer, data);
  if (!signature) return Fail(LayerError("unable to encrypt message"));
  return EncryptedMessage{Bytes(ciphertext->begin(), ciphertext->end()), std::move(*signature)};
}

}  // namespace

// A negative value is stored as 0, so -5 means no allowance. That differs from a negative
// allowanceSeconds, which selects this stored value.
void SetClockAllowance(int64_t seconds) { clockAllowance.store(seconds < 0 ? 0 : seconds); }
int64_t ClockAllowance() { return clockAllowance.load(); }

Result<EncryptedMessage> AsymEncryptAndSign(std::string_view publicEncryptionKey, std::string_view privateSignatureKey,
                                            const Bytes& data) {
  // Decoded before the private key, so a failure here leaves no private copy to wipe.
  auto pub = Base64Decode(publicEncryptionKey);
  if (!pub) return Fail("Message encryption and sign b64 failed", pub.error());
  auto priv = Base64Decode(privateSignatureKey);
  if (!priv) return Fail("Message encryption and sign b64 failed", priv.error());
  // The larger of the two counts: a setting of 600 gives 172800, a setting of 259200 stays 259200.
  pgp::ClockAhead ahead(std::max(ClockAllowance(), kContactClockAllowance));
  auto sealed = seal(*pub, *priv, data);
  // Needed for the exit where seal fails on the recipient key before privateRing has run; on the
  // other paths it repeats a wipe already done.
  Wipe(priv->data(), priv->size());
  if (!sealed) return Fail("Message encryption failed", sealed.error());
  return sealed;
}

Result<Bytes> AsymDecrypt(std::string_view privateKey, const Bytes& data) {
  auto priv = Base64Decode(privateKey);
  if (!priv) return Fail("Message decryption b64 failed", priv.error());
  pgp::ClockAhead ahead(std::max(ClockAllowance(), kContactClockAllowance));
  // privateRing wipes *priv whether it succeeds or fails, so the exits below need no wipe of their
  // own.
  auto key = privateRing(*priv, "encrypt", kDecryptSteps);
  if (!key) return Fail("Message decryption failed", key.error());
  auto plain = decrypt(**key, data);
  if (!plain) return Fail("Message decryption failed", LayerError("unable to decrypt message", plain.error()));
  return Bytes(plain->begin(), plain->end());
}

Result<Bytes> AsymDecryptAndCheck(std::string_view myPrivateEncryptionKey, std::string_view myContactPublicKey,
                                  const Bytes& data, const Bytes& signature, int64_t allowanceSeconds) {
  auto priv = Base64Decode(myPrivateEncryptionKey);
  if (!priv) return Fail("Message decryption and sign b64 failed", priv.error());
  auto pub = Base64Decode(myContactPublicKey);
  if (!pub) {
    // The private key was decoded first here, so this exit has to clear it.
    Wipe(priv->data(), priv->size());
    return Fail("Message decryption and sign b64 failed", pub.error());
  }
  // A lambda, so that all its early returns lead back to the single Wipe below. The contact's key
  // is checked before the private key is opened, so a bad one costs no decryption.
  auto open = [&]() -> Result<Bytes> {
    auto verifier = publicRing(*pub, "sign");
    if (!verifier) return Fail(verifier.error());
    auto key = privateRing(*priv, "encrypt", kSteps);
    if (!key) return Fail(key.error());
    auto plain = decrypt(**key, data);
    if (!plain) return Fail(LayerError("unable to decrypt message"));
    Bytes out(plain->begin(), plain->end());
    // The plaintext is handed out only after its signature holds; otherwise this copy is wiped.
    if (!verifyDetached(**verifier, out, signature)) {
      Wipe(out.data(), out.size());
      return Fail(LayerError("unable to check message signature"));
    }
    return out;
  };
  // There is no maximum with kContactClockAllowance here: 0 means no allowance at all, and only a
  // negative value falls back to ClockAllowance(). It must stand before the call of open, where
  // the keys are parsed.
  pgp::ClockAhead ahead(allowanceSeconds < 0 ? ClockAllowance() : allowanceSeconds);
  auto result = open();
  Wipe(priv->data(), priv->size());
  if (!result) return Fail("Message decryption and sign failed", result.error());
  return result;
}

namespace {

// The common body of both public signers, which differ only in the date. The private copy is wiped
// inside privateRing.
Result<Bytes> signDetachedWith(std::string_view privateSignatureKey, const Bytes& data, bool atKeyCreation) {
  auto priv = Base64Decode(privateSignatureKey);
  if (!priv) return Fail("signature b64 failed", priv.error());
  pgp::ClockAhead ahead(std::max(ClockAllowance(), kContactClockAllowance));
  auto signer = privateRing(*priv, "sign", kSteps);
  if (!signer) return Fail("signing failed", signer.error());
  auto signature = signDetached(**signer, data, atKeyCreation);
  if (!signature) return Fail("signing failed", signature.error());
  return signature;
}

}  // namespace

Result<Bytes> SignDetached(std::string_view privateSignatureKey, const Bytes& data) {
  return signDetachedWith(privateSignatureKey, data, false);
}

Result<Bytes> SignDetachedAtKeyCreation(std::string_view privateSignatureKey, const Bytes& data) {
  return signDetachedWith(privateSignatureKey, data, true);
}

Status CheckDetached(std::string_view publicKey, const Bytes& data, const Bytes& signature,
                     int64_t allowanceSeconds) {
  auto pub = Base64Decode(publicKey);
  if (!pub) return Fail("signature check b64 failed", pub.error());
  pgp::ClockAhead ahead(allowanceSeconds < 0 ? ClockAllowance() : allowanceSeconds);
  auto verifier = publicRing(*pub, "sign");
  if (!verifier) return Fail("signature check failed", verifier.error());
  // Whatever reason verifyDetached gives, the caller sees the same fixed text.
  if (auto st = verifyDetached(**verifier, data, signature); !st)
    return Fail("signature check failed", LayerError("unable to check message signature"));
  return {};
}

}  // namespace vesk
