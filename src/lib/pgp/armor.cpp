/*
 * Strict parser for one armored message. The text is cut into right-trimmed lines, which are then
 * consumed in order: the BEGIN line, headers, a blank line, Base64 body, an optional checksum and
 * the END line. Any departure gives nullopt, and only a checksum mismatch also raises the caller's
 * flag.
 */
#include "lib/pgp/armor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/util/encoding.h"

namespace vesk::pgp {

namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEnd = "-----END PGP MESSAGE-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

uint32_t crc24(const uint8_t* p, size_t n) {
  uint32_t crc = 0xB704CE;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      // The polynomial has bit 24 set as well, so this XOR also clears the bit just shifted out
      // and crc stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

}  // namespace

std::optional<SecretBytes> DearmorMessage(std::string_view text, bool* badChecksum) {
  if (badChecksum) *badChecksum = false;
  // For blank text the search gives npos, which min turns into the full size, leaving nothing.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t eol = std::min(text.find('\n', pos), text.size());
    lines.push_back(trimRight(text.substr(pos, eol - pos)));
    pos = eol + 1;
  }
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) lines.pop_back();
  // The size test comes first because front() and back() need a non-empty vector.
  if (lines.size() < 3 || lines.front() != kBegin || lines.back() != kEnd) return std::nullopt;

  size_t i = 1;
  for (; i + 1 < lines.size() && !lines[i].empty(); ++i) {
    if (lines[i].find(": ") == std::string_view::npos) return std::nullopt;  // not a header line
    // Control octets in a header are no writer's clean form; the general reader decides.
    if (std::any_of(lines[i].begin(), lines[i].end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return std::nullopt;
  }
  if (i + 1 >= lines.size()) return std::nullopt;  // no blank line after the headers
  std::string body, checksum;
  for (++i; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A checksum is accepted only on the line directly before END: "=" and four Base64 characters,
    // which decode to three octets.
    if (i + 2 == lines.size() && line.size() == 5 && line[0] == '=') {
      checksum = line.substr(1);
    } else if (line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
               std::string_view::npos) {
      body.append(line);
    } else {
      return std::nullopt;
    }
  }
  auto octets = Base64Decode(body);
  if (!octets || octets->empty()) return std::nullopt;
  if (!checksum.empty()) {
    auto crc = Base64Decode(checksum);
    if (!crc || crc->size() != 3) return std::nullopt;
    // Big-endian: octets 01 02 03 give 0x010203.
    uint32_t want = uint32_t((*crc)[0]) << 16 | uint32_t((*crc)[1]) << 8 | (*crc)[2];
    if (crc24(octets->data(), octets->size()) != want) {
      if (badChecksum) *badChecksum = true;
      return std::nullopt;
    }
  }
  return SecretBytes(octets->begin(), octets->end());
}

}  // namespace vesk::pgp
