/*
 * Turns a message header into the octets that are authenticated with a message, and into and out
 * of its JSON text.
 */
#include "lib/client/ratchet/header.h"

#include "lib/util/json.h"

namespace vesk::client {

Bytes DRHeader::Encode() const {
  Bytes out(8);
  // Shifting, rather than copying memory, fixes the octet order on any machine: n = 258 gives 02
  // 01 00 00.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(n >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(pn >> (8 * i));
  }
  // The total is 40 octets only for a 32-octet dh; the length is not checked here.
  out.insert(out.end(), dh.begin(), dh.end());
  return out;
}

std::string DRHeader::ToJson() const {
  std::string out = "{\"dh\":";
  // An empty key is written as null, not as an empty string.
  if (dh.empty()) {
    out += "null";
  } else {
    out += '"';
    AppendBase64(out, dh.data(), dh.size());
    out += '"';
  }
  out += ",\"n\":" + std::to_string(n) + ",\"pn\":" + std::to_string(pn) + "}";
  return out;
}

Result<DRHeader> DRHeader::FromJson(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into a ratchet header");
  DRHeader h;
  if (auto st = ReadBytes(*doc, "dh", h.dh); !st) return Fail(st.error());
  if (auto st = ReadUint32(*doc, "n", h.n); !st) return Fail(st.error());
  if (auto st = ReadUint32(*doc, "pn", h.pn); !st) return Fail(st.error());
  return h;
}

}  // namespace vesk::client
