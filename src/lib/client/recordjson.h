// Helpers shared by the JSON forms of the client's records: compact output,
// keys omitted when empty, time values and key pairs always in one form.
// Internal to the client package; pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/json.h"

namespace vesk::client {

// Compact JSON text; a string that is not valid UTF-8 is an error, never replaced.
Result<std::string> DumpJson(const OrderedJson& j);
// Parses text that must hold a JSON object.
Result<Json> ParseJsonObject(std::string_view text);

// Writers that leave the key out when the value is empty.
void PutString(OrderedJson& j, const char* key, const std::string& v);
void PutBool(OrderedJson& j, const char* key, bool v);
void PutInt(OrderedJson& j, const char* key, int64_t v);
void PutStrings(OrderedJson& j, const char* key, const std::vector<std::string>& v);
void PutKeyPair(OrderedJson& j, const char* key, const std::optional<KeyPair>& kp);
// Times are always written, the zero time included.
void PutTime(OrderedJson& j, const char* key, const Time& t);

// Readers: an absent or null key leaves `out` unchanged; a wrong type is an error.
Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
Status ReadKeyPair(const Json& obj, std::string_view key, std::optional<KeyPair>& out);
// The member `key` when it is an object, nullptr when absent or null, error for another type.
Result<const Json*> ReadObject(const Json& obj, std::string_view key);
// The member `key` when it is an array, nullptr when absent or null, error for another type.
Result<const Json*> ReadArray(const Json& obj, std::string_view key);

}  // namespace vesk::client
