/*
 * Converts octets to and from Base64 and hex text, and checks UTF-8. The Base64 code shares one
 * alphabet, from which two look-up tables are built at compile time: one maps characters back to
 * values, the other maps 12-bit groups to character pairs. The appending encoders grow the
 * caller's string in place, and the plain ones wrap them around an empty string. Base64 decoding
 * has two forms: one fills a buffer of known size and reports only success or failure, the other
 * sizes its own result and names the failing position.
 */
#include "lib/util/encoding.h"

#include <fmt/format.h>

#include <cstring>

namespace vesk {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each Base64 character, -1 for every other octet.
struct B64Table {
  int8_t v[256];
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  }
};
constexpr B64Table kB64Values;

// The cast keeps octets from 0x80 up from becoming negative indexes where char is signed.
int B64Value(char c) { return kB64Values.v[static_cast<unsigned char>(c)]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two characters of every 12-bit group, so that three octets take two
// look-ups: the kept keys of a ratchet state are encoded on every message.
struct B64PairTable {
  char v[4096][2];
  constexpr B64PairTable() : v() {
    for (int i = 0; i < 4096; ++i) {
      v[i][0] = kB64[i >> 6];
      v[i][1] = kB64[i & 63];
    }
  }
};
constexpr B64PairTable kB64Pairs;

}  // namespace

void AppendBase64(std::string& out, const uint8_t* data, size_t len) {
  size_t at = out.size();
  // Rounds up to whole quanta, so 4 octets take 8 characters. The resize may move the string's
  // storage, so data must not point into out.
  out.resize(at + (len + 2) / 3 * 4);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= len; i += 3, p += 4) {
    // Octets 4D 61 6E give the groups 0x4D6 and 0x16E, hence "TW" and "Fu".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    std::memcpy(p, kB64Pairs.v[v >> 12], 2);
    std::memcpy(p + 2, kB64Pairs.v[v & 4095], 2);
  }
  // A lone last octet fills two characters, the second padded with zero bits: 4D becomes "TQ==".
  if (len - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (len - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = kB64[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string Base64Encode(const uint8_t* data, size_t len) {
  std::string out;
  AppendBase64(out, data, len);
  return out;
}

// The caller states the decoded size, and out must have room for it. A false return can leave out
// partly written.
bool Base64DecodeTo(std::string_view text, uint8_t* out, size_t size) {
  if (text.size() != (size + 2) / 3 * 4) return false;
  // Must come before the quantum count below, which would wrap around for size 0.
  if (size == 0) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t pad = (3 - size % 3) % 3;
  // Every quantum but the last is four table look-ups with one check: a
  // stored key is decoded on every message, thousands at a time.
  const size_t full = size / 3 - (pad == 0 ? 1 : 0);
  // An invalid character's -1 sets the sign bit here and it stays set, so one test after the loop
  // covers all these quanta.
  int32_t bad = 0;
  for (size_t q = 0; q < full; ++q, in += 4, out += 3) {
    const int32_t a = kB64Values.v[in[0]], b = kB64Values.v[in[1]], c = kB64Values.v[in[2]], d = kB64Values.v[in[3]];
    bad |= a | b | c | d;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  if (bad < 0) return false;
  int v[4];
  for (int k = 0; k < 4; ++k) {
    // The size fixes where padding stands: for 4 octets pad is 2, so the last two places must be
    // '='. Anywhere else '=' fails the table look-up.
    if (k >= 4 - static_cast<int>(pad)) {
      if (in[k] != '=') return false;
      v[k] = 0;
    } else if ((v[k] = kB64Values.v[in[k]]) < 0) {
      return false;
    }
  }
  const uint32_t last = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
  const uint8_t octets[3] = {static_cast<uint8_t>(last >> 16), static_cast<uint8_t>(last >> 8), static_cast<uint8_t>(last)};
  for (size_t k = 0; k < 3 - pad; ++k) out[k] = octets[k];
  return true;
}

Result<Bytes> Base64Decode(std::string_view text) {
  auto bad = [](size_t pos) { return Fail(fmt::format("illegal base64 data at input byte {}", pos)); };
  // Reports where the incomplete quantum starts: 10 characters give position 8.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in the last two places, and only trailing.
        if (i + 4 != text.size() || k < 2) return bad(i + k);
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return bad(i + k);
        v[k] = B64Value(c);
        if (v[k] < 0) return bad(i + k);
      }
    }
    uint32_t q = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Each '=' drops one octet from the end, so "TQ==" yields just 4D.
    out.push_back((q >> 16) & 0xff);
    if (pad < 2) out.push_back((q >> 8) & 0xff);
    if (pad < 1) out.push_back(q & 0xff);
  }
  return out;
}

void AppendHex(std::string& out, const uint8_t* data, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + len * 2);
  for (size_t i = 0; i < len; ++i) {
    out[at + 2 * i] = kHex[data[i] >> 4];
    out[at + 2 * i + 1] = kHex[data[i] & 15];
  }
}

std::string HexEncode(const uint8_t* data, size_t len) {
  std::string out;
  AppendHex(out, data, len);
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    // The high digit is tested first, so the message names the earlier bad character of the pair.
    if (hi < 0 || lo < 0) return Fail(fmt::format("encoding/hex: invalid byte: {:#x}", static_cast<unsigned char>(text[hi < 0 ? 2 * i : 2 * i + 1])));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid, and the loop below relies on this
    // bound.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation octet adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, which fits in one octet.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace vesk
