// JSON form of protocol records when they sit inside a stored record: fields
// in declaration order under their snake_case names, each left out when
// empty; 64-bit integers as JSON numbers, bytes as padded Base64. Reading
// matches names ignoring case and ignores unknown keys. Thread-safe.
#pragma once

#include <google/protobuf/message.h>

#include "lib/error.h"
#include "lib/util/json.h"

namespace vesk::client {

OrderedJson ProtoToJson(const google::protobuf::Message& m);
// Fills `m` (cleared first) from `j`; a value of the wrong type is an error.
Status ProtoFromJson(const Json& j, google::protobuf::Message& m);

}  // namespace vesk::client
