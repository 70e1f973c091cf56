// The header of a ratchet message: the sender's ratchet public key, the
// message number in its sending chain and the length of its previous sending
// chain; its 40-octet encoding (authenticated with the message) and its JSON
// form (dr_header on the wire). A plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

struct DRHeader {
  Bytes dh;
  uint32_t n = 0;
  uint32_t pn = 0;

  // The 40 octets authenticated with the message: n and pn little-endian, then dh.
  Bytes Encode() const;
  // {"dh":"<Base64>","n":N,"pn":PN}, without spaces.
  std::string ToJson() const;
  // Parses the JSON form; keys match as in every stored record (exact, else
  // ignoring case), absent keys stay zero. Fails on malformed JSON or types.
  static Result<DRHeader> FromJson(std::string_view text);

  bool operator==(const DRHeader&) const = default;
};

}  // namespace vesk::client
