// Proof that a poll comes from the owner of the lookup key it names. A lookup
// key is public (contact cards carry it, servers file messages under it), so
// naming one proves nothing; the owner signs, with the lookup key itself, a
// statement that binds the key, the poll's send_timestamp and the server's
// public key, and sends the signature in `lookup_signature`. A signature
// therefore serves one server, within that server's freshness window.
//
// The statement's octets (docs/lookup-proof.md has the same for other
// clients): the ASCII text
//   "vesk lookup proof 1\n" <lookup key text> "\n" <send_timestamp> "\n"
//   <server public key text> "\n"
// where the keys are in key text form and send_timestamp is in decimal
// (a leading "-" when negative, no leading zeros). The field holds padded
// Base64 of the binary detached OpenPGP signature over those octets, made by
// the lookup key's primary key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/encoding.h"

namespace vesk {

Bytes LookupProofStatement(std::string_view lookupKey, int64_t sendTimestamp, std::string_view serverPublicKey);

// The `lookup_signature` text for a poll of lookup.Public stamped sendTimestamp
// to the server whose key is serverPublicKey.
Result<std::string> SignLookupProof(const KeyPair& lookup, int64_t sendTimestamp, std::string_view serverPublicKey);

// What a poll's proof for one lookup key is worth.
enum class LookupProof {
  kValid,
  kMissing,    // no signature
  kMalformed,  // not Base64, or no OpenPGP signature
  kStale,      // signed further from now than the window, either way
  kWrong,      // not by that key over this statement (another key, server or time)
};
std::string_view LookupProofName(LookupProof proof);

// Judges `signature` (the field's text) for a poll of lookupKey stamped
// sendTimestamp, at the server whose key is serverPublicKey, at time now.
LookupProof CheckLookupProof(std::string_view lookupKey, int64_t sendTimestamp, std::string_view signature,
                             std::string_view serverPublicKey, int64_t now, int64_t windowSeconds);

}  // namespace vesk
