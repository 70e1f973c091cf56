// Randomness from the operating system's cryptographic source. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "lib/util/encoding.h"

namespace vesk {

// n octets from the system CSPRNG; aborts the process if the source fails,
// since continuing without randomness would be unsafe.
Bytes RandomBytes(size_t n);
// A uniformly drawn integer in [0, bound).
uint64_t RandomBelow(uint64_t bound);
// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUuid();
// n characters drawn uniformly from [A-Za-z0-9].
std::string RandomAlphanumeric(size_t n);

}  // namespace vesk
