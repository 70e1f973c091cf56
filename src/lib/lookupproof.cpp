/*
 * Makes and judges the signature that ties a poll to the owner of its lookup key. Signing and
 * checking both rebuild the signed octets through LookupProofStatement, so any change to that text
 * must reach both sides at once. Checking runs from the cheapest test to the dearest: presence,
 * decoding, age, then the signature itself.
 */
#include "lib/lookupproof.h"

#include "lib/asymcrypt.h"
#include "lib/pgp/inspect.h"

namespace vesk {

Bytes LookupProofStatement(std::string_view lookupKey, int64_t sendTimestamp, std::string_view serverPublicKey) {
  std::string text = "vesk lookup proof 1\n";
  text.append(lookupKey);
  text += '\n';
  text += std::to_string(sendTimestamp);
  text += '\n';
  text.append(serverPublicKey);
  text += '\n';
  return Bytes(text.begin(), text.end());
}

Result<std::string> SignLookupProof(const KeyPair& lookup, int64_t sendTimestamp, std::string_view serverPublicKey) {
  if (lookup.Private.empty()) return Fail("lookup proof: the lookup key has no private half");
  auto sig = SignDetached(lookup.Private, LookupProofStatement(lookup.Public, sendTimestamp, serverPublicKey));
  if (!sig) return Fail("lookup proof", sig.error());
  return Base64Encode(*sig);
}

std::string_view LookupProofName(LookupProof proof) {
  switch (proof) {
    case LookupProof::kValid:
      return "valid";
    case LookupProof::kMissing:
      return "missing";
    case LookupProof::kMalformed:
      return "malformed";
    case LookupProof::kStale:
      return "stale";
    case LookupProof::kWrong:
      break;
  }
  // kWrong, and a value outside the enumeration, end up here.
  return "wrong";
}

LookupProof CheckLookupProof(std::string_view lookupKey, int64_t sendTimestamp, std::string_view signature,
                             std::string_view serverPublicKey, int64_t now, int64_t windowSeconds) {
  if (signature.empty()) return LookupProof::kMissing;
  auto sig = Base64Decode(signature);
  if (!sig || sig->empty()) return LookupProof::kMalformed;
  auto created = pgp::SignatureCreationTime(sig->data(), sig->size());
  if (!created) return LookupProof::kMalformed;
  // Both bounds are inclusive: with now 1000 and a window of 300, 700 and 1300 pass while 699 and
  // 1301 are stale. The time is read before the signature is verified, so it counts only once
  // CheckDetached succeeds.
  if (*created > now + windowSeconds || *created < now - windowSeconds) return LookupProof::kStale;
  auto st = CheckDetached(lookupKey, LookupProofStatement(lookupKey, sendTimestamp, serverPublicKey), *sig,
                          windowSeconds);
  return st ? LookupProof::kValid : LookupProof::kWrong;
}

}  // namespace vesk
