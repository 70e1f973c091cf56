// Text encodings of octet strings: standard Base64 with padding, lower-case hex.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace vesk {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Standard Base64 (RFC 4648) with padding, no line breaks.
std::string Base64Encode(const uint8_t* data, size_t len);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Base64Encode written onto the end of out, for encoders that build one large text.
void AppendBase64(std::string& out, const uint8_t* data, size_t len);
// Strict decoder: padding required, no white space; error "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// Decodes text into exactly `size` octets at out, without allocating; false
// (out unspecified) unless text is padded Base64 of exactly `size` octets.
// Accepts what Base64Decode accepts for that length.
bool Base64DecodeTo(std::string_view text, uint8_t* out, size_t size);

std::string HexEncode(const uint8_t* data, size_t len);
inline std::string HexEncode(const Bytes& b) { return HexEncode(b.data(), b.size()); }
// HexEncode written onto the end of out.
void AppendHex(std::string& out, const uint8_t* data, size_t len);
Result<Bytes> HexDecode(std::string_view text);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace vesk
