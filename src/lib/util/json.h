// JSON helpers shared by every stored record. Records are written with
// nlohmann::ordered_json so keys keep the order the record defines. Keys are
// matched on read as the format's other readers do: an exact match first,
// otherwise the first key equal ignoring ASCII letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/error.h"
#include "lib/util/encoding.h"
#include "lib/util/time.h"

namespace vesk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The member of obj named key (exact, else case-insensitive), or nullptr.
const Json* FindKey(const Json& obj, std::string_view key);

// Parses text; errors carry the parser's position text.
Result<Json> ParseJson(std::string_view text);

// Typed readers: leave `out` unchanged when the key is absent or null, fail
// with "json: cannot unmarshal <type> into <field>" on a wrong type.
Status ReadString(const Json& obj, std::string_view key, std::string& out);
Status ReadInt(const Json& obj, std::string_view key, int64_t& out);
Status ReadUint(const Json& obj, std::string_view key, uint64_t& out);
// ReadUint within 32 bits; a larger number fails with
// "json: cannot unmarshal number <n> into field <key> of type uint32".
Status ReadUint32(const Json& obj, std::string_view key, uint32_t& out);
Status ReadBool(const Json& obj, std::string_view key, bool& out);
Status ReadTime(const Json& obj, std::string_view key, Time& out);
// Base64 text into octets.
Status ReadBytes(const Json& obj, std::string_view key, Bytes& out);

}  // namespace vesk
