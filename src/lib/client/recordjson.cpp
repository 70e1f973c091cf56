/*
 * Turns client records into compact JSON text and reads their fields back with the types checked.
 * Writers fill an OrderedJson that DumpJson prints; ParseJsonObject gives the tree the readers
 * look up by key. Failures come back as error values that name the field.
 */
#include "lib/client/recordjson.h"

namespace vesk::client {

namespace {
std::unexpected<Error> TypeError(std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal into field " + std::string(key) + " of type " + std::string(want));
}
}  // namespace

Result<std::string> DumpJson(const OrderedJson& j) {
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an error result
    // for the caller.
    return j.dump();
  } catch (const std::exception& e) {
    return Fail("json: encode", Error(e.what()));
  }
}

Result<Json> ParseJsonObject(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal non-object into a record");
  return j;
}

void PutString(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutBool(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void PutInt(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
// An empty list leaves no key, and ReadStrings then keeps what its target held, so read into a
// fresh record.
void PutStrings(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void PutKeyPair(OrderedJson& j, const char* key, const std::optional<KeyPair>& kp) {
  if (kp) j[key] = KeyPairToJson(*kp);
}
void PutTime(OrderedJson& j, const char* key, const Time& t) { j[key] = FormatRFC3339Nano(t); }

Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeError(key, "[]string");
  // Collected apart, so a wrong element late in the array leaves `out` untouched. An empty array
  // does clear `out`, unlike null.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return TypeError(key, "[]string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status ReadKeyPair(const Json& obj, std::string_view key, std::optional<KeyPair>& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return TypeError(key, "KeyPair");
  auto kp = KeyPairFromJson(*v);
  if (!kp) return Fail(kp.error());
  out = std::move(*kp);
  return {};
}

// Success may still carry nullptr, so callers check the result first and then the pointer.
Result<const Json*> ReadObject(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return TypeError(key, "object");
  return v;
}

Result<const Json*> ReadArray(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return TypeError(key, "array");
  return v;
}

}  // namespace vesk::client
