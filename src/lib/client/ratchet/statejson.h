// The saved form of a ratchet state (serializedDRState): the JSON text kept in
// a contact's DrStateJson. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/client/ratchet/state.h"
#include "lib/error.h"

namespace vesk::client {

// The serializedDRState JSON text of a state: every key written, absent byte
// strings as null, kept keys grouped by lower-case hex public key with both
// levels in ascending text order. Byte-identical to what other clients write.
std::string EncodeDRState(const DRState& state);

// Parses serializedDRState. Errors name the failed step ("decode JSON: ...",
// "decode skipped key hex: ..."). Message keys must be 32 octets and ratchet
// keys 32 octets (DHr may be null), as no session could use others. Sequence numbers are not saved: the kept
// keys receive consecutive ones ending just below the saved key counter,
// chain by chain in ascending message number, so that the age limit measured
// against the counter keeps deleting only keys that are really that old.
Result<DRState> DecodeDRState(std::string_view text);

}  // namespace vesk::client
