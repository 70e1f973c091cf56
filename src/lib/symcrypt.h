// Password messages (OpenPGP SKESK v4 + SEIPD v1, AES-256, iterated-salted
// S2K with SHA-256 and coded count 224). Each call costs one S2K derivation
// (16 MiB of SHA-256) per session key packet. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

Result<Bytes> SymEncrypt(std::string_view password, const Bytes& data);
// Opens a password message made with any RFC 4880 S2K.
Result<Bytes> SymDecrypt(std::string_view password, const Bytes& data);

// The identity-file form: literal data in text mode (CR LF line ends), ASCII armored "PGP MESSAGE".
Result<std::string> SymEncryptArmoredText(std::string_view password, std::string_view text);
// Opens an armored (or binary) password message; CR LF line ends come back as LF.
Result<std::string> SymDecryptArmoredText(std::string_view password, std::string_view armored);

}  // namespace vesk
