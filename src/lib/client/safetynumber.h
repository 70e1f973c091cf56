// Safety numbers: 60 digits two contacts compare (read aloud, or side by side)
// to check that each holds the other's per-contact identity key. Both sides
// compute the same number from the same two keys, whichever is theirs. The
// derivation is written out octet by octet in docs/safety-number.md, so that
// another client can compute it. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/client/peer.h"
#include "lib/error.h"

namespace vesk::client {

inline constexpr size_t kSafetyNumberDigits = 60;

// The 30 digits one key contributes. keyText is padded Base64 of a binary
// transferable public key; only the body of its first packet (the primary
// public key packet) counts. Fails, kind kDamaged, on anything malformed.
Result<std::string> KeySafetyDigits(std::string_view keyText);

// The 60-digit safety number of two keys in key text form; the order of the
// arguments does not change it.
Result<std::string> SafetyNumber(std::string_view ourKey, std::string_view theirKey);

// The safety number of a contact: our identity key for it and its key. A
// pending contact (no key of its own yet, or no identity of ours) is kNotFound.
Result<std::string> PeerSafetyNumber(const Peer& peer);

// Digits in groups of five separated by single spaces ("08083 17866 ...").
std::string GroupSafetyNumber(std::string_view digits);

}  // namespace vesk::client
