// Reading ASCII armor (RFC 4880 section 6) of the clean form writers produce,
// without the general reader: the identity file is armored, and opening it
// should not load RNP. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "lib/pgp/secret.h"

namespace vesk::pgp {

// The octets of a "PGP MESSAGE" armor block that makes up the whole text
// (white space around it allowed). nullopt when the text is anything else,
// including a checksum that does not match: the general reader decides then.
// `badChecksum`, when given, is set when the checksum alone was wrong: the
// text is then one of ours, damaged, and no other reader should guess at it.
std::optional<SecretBytes> DearmorMessage(std::string_view text, bool* badChecksum = nullptr);

}  // namespace vesk::pgp
