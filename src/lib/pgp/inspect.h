// Reading just enough of a message, a detached signature or a session key to
// turn away what cannot succeed before RNP sees it: RNP 0.16 as packaged
// writes a diagnostic line to standard error on most failures, which the
// ffi's log descriptor does not catch. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <rnp/rnp.h>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

using KeyId = std::array<uint8_t, 8>;

// True when the text starts (after white space) with an ASCII armor line.
bool LooksArmored(const uint8_t* data, size_t len);

struct Recipients {
  std::vector<KeyId> keyIds;  // of v3 PKESK packets; all zeros means "anyone"
  bool unread = false;        // a PKESK of another version
};
// The recipients named in front of an encrypted message. Fails when the data
// does not start with session key packets (not OpenPGP, or not encrypted).
Result<Recipients> MessageRecipients(const uint8_t* data, size_t len);

struct Issuers {
  std::vector<KeyId> keyIds;
  bool unnamed = false;  // some signature names no issuer
};
// The issuers of the signature packets of a detached signature. Fails when
// it holds no signature packet.
Result<Issuers> SignatureIssuers(const uint8_t* data, size_t len);

// The creation time (seconds since the epoch) of the first signature packet
// of a binary detached signature: a v3 packet's own field, or the hashed
// creation-time subpacket of a v4 or v6 one. Fails when there is no
// signature packet, it is malformed, or it names no creation time.
Result<int64_t> SignatureCreationTime(const uint8_t* data, size_t len);

// The fingerprint of the primary key of a binary transferable public key
// (version 4), read from its packets whatever the framing of their headers,
// marker packets skipped: 40 upper-case hexadecimal digits. Fails when the
// data is not packets, does not start with a public key packet, or holds a
// second one (one text, one key).
Result<std::string> PrimaryKeyFingerprint(const uint8_t* data, size_t len);

// Key IDs of the primary key and its subkeys; with secretOnly, only of those
// whose secret material is present.
std::vector<KeyId> FamilyKeyIds(rnp_key_handle_t primary, bool secretOnly);

// The quick check of an encrypted data packet (SEIPD v1 or SED) that starts
// at `packet`: false when `key` (of symmetric algorithm `algo`) is certainly
// not its session key; true when it may be, or when the check cannot be made.
bool QuickCheck(uint8_t algo, const SecretBytes& key, const uint8_t* packet, size_t len);

}  // namespace vesk::pgp
