// Assembles a fresh transferable secret key (RFC 4880 section 11.2) the way
// our key pairs are made: a v4 EdDSA Ed25519 primary key for certification and
// signing, one user ID with a positive certification, and one ECDH Curve25519
// encryption subkey (KDF SHA-512 / AES-256) with its binding signature. Self-
// signatures use SHA-256, prefer AES-256, SHA-256 and ZLIB, and set no expiry.
// Secret material is unencrypted. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

// Key material from libsodium; `created` (seconds since the epoch) dates the
// keys and their self-signatures.
Result<SecretBytes> BuildSecretKey(std::string_view userId, uint32_t created);

}  // namespace vesk::pgp
