/*
 * Parses JSON text and reads typed fields out of objects. Each typed reader looks its key up with
 * FindKey, treats an absent or null member as success without touching out, and checks the type
 * before converting. Parser exceptions are caught in ParseJson and become error results.
 */
#include "lib/util/json.h"

#include <limits>

namespace vesk {

namespace {
// Folds only A to Z; other octets, those of non-ASCII letters included, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::unexpected<Error> TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal " + TypeName(v) + " into field " + std::string(key) + " of type " + std::string(want));
}
}  // namespace

// The pointer refers into obj, so it lasts only as long as that member does. Json keeps its keys
// sorted, so the fallback takes the first match in key order, not text order: for "id", an object
// with "Id" and "ID" yields "ID".
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) return &*i;
  return nullptr;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // The library counts unsigned numbers as integers too, so 9223372036854775808 would get this
    // far and wrap to a negative value without this test.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(*v, key, "int64");
    out = v->get<int64_t>();
    return {};
  }
  // A number written with a fraction or exponent is not an integer, even 2048.0.
  return TypeError(*v, key, "int64");
}

Status ReadUint(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  // Parsed non-negative numbers are stored unsigned; the second test admits a non-negative value
  // stored as signed, while -1 is refused.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    out = v->get<uint64_t>();
    return {};
  }
  return TypeError(*v, key, "uint64");
}

Status ReadUint32(const Json& obj, std::string_view key, uint32_t& out) {
  // Starting from out means an absent or null key writes the same value back. 4294967295 still
  // fits; 4294967296 fails below.
  uint64_t v = out;
  if (auto st = ReadUint(obj, key, v); !st) return st;
  if (v > std::numeric_limits<uint32_t>::max())
    return Fail("json: cannot unmarshal number " + std::to_string(v) + " into field " + std::string(key) +
                " of type uint32");
  out = static_cast<uint32_t>(v);
  return {};
}

Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status ReadTime(const Json& obj, std::string_view key, Time& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "time.Time");
  // Parsed into a separate result, so text that is no valid time leaves out as it was.
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status ReadBytes(const Json& obj, std::string_view key, Bytes& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key, "[]uint8");
  auto b = Base64Decode(v->get<std::string>());
  if (!b) return Fail(b.error());
  out = std::move(*b);
  return {};
}

}  // namespace vesk
