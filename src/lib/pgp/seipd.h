// Opening the encrypted data packet of a message in the form our password
// messages take: SEIPD version 1 under AES around one literal data packet.
// The general reader (RNP) costs more than the data for records this small
// and is a large library to load; everything else is left to it.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

// The literal data of the SEIPD packet that runs from `packet` to the end of
// the data, opened with session key `key` of algorithm `algo`. nullopt when
// the packet is not of the simple form (another packet, version or cipher;
// compressed or signed contents; trailing data): the general reader should
// see it. An error when the packet is damaged or the key is not its key (the
// integrity check fails); no plaintext is released then.
Result<std::optional<SecretBytes>> OpenSimpleSeipd(uint8_t algo, const SecretBytes& key, const uint8_t* packet,
                                                   size_t len);

}  // namespace vesk::pgp
