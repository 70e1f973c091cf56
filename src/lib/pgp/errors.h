// The fixed prefix of the OpenPGP layer's own error texts ("openpgp: ...").
#pragma once

#include <string>

#include "lib/error.h"

namespace vesk::pgp {

inline constexpr const char* kPrefix = "openpgp: ";

// "openpgp: <text>"
inline Error LayerError(const std::string& text) { return Error(kPrefix + text); }
// "openpgp: <text>: <cause>"
inline Error LayerError(const std::string& text, const Error& cause) { return Error::wrap(kPrefix + text, cause); }

}  // namespace vesk::pgp
