// The RNP operations shared by the public-key and password layers: encrypting
// into a message and opening one. Each call runs on the ffi it is given, which
// the caller owns and does not share with another thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"
#include "lib/pgp/rnp.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

struct EncryptTo {
  // Encrypt to this key's encryption subkey,
  rnp_key_handle_t recipient = nullptr;
  // or to this password behind a cheap S2K (1024 octets), which only suits a
  // random throwaway password (see symcrypt.cpp).
  const std::string* throwawayPassword = nullptr;
  // The data already is a literal data packet.
  bool literalGiven = false;
};

// An OpenPGP message: session key packet(s), then SEIPD v1 under AES-256 around
// a binary literal data packet (empty file name, current time), uncompressed.
Result<SecretBytes> Encrypt(rnp_ffi_t ffi, const uint8_t* data, size_t len, const EncryptTo& to);

// The literal data of an encrypted message, opened with the secret keys of
// ffi or the password; signatures inside are ignored. Fails unless the data
// was integrity protected (MDC or AEAD) and the check passed.
Result<SecretBytes> Decrypt(rnp_ffi_t ffi, const uint8_t* data, size_t len, const std::string* password);

}  // namespace vesk::pgp
