// The schema layer: encoding and decoding of the protocol messages of
// proto/messages.proto (package vesklib, proto3).
//
// Encode fails on invalid UTF-8 in any string field, nested and repeated ones
// included (the C++ runtime would only log it). Decode fails on malformed
// input and on invalid UTF-8, and then leaves the record reset to all
// defaults, so no partly filled record escapes. Unknown fields survive a
// decode and a re-encode. Error texts read like a codec's:
//   "proto: cannot parse invalid wire-format data"
//   "proto: field vesklib.ContactCard.name contains invalid UTF-8"
// All functions are thread-safe for distinct records.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk {

inline constexpr const char* kErrProtoInvalidWire = "proto: cannot parse invalid wire-format data";

// Silences the protobuf runtime's own log output (it writes to stderr). Runs
// at library start and again, once only, on the first Encode or Decode.
void SilenceProtobufLogs();

// The error for an invalid UTF-8 string in the field of that full name.
Error InvalidUtf8Error(const std::string& field_full_name);

// Checks every string field of m, nested and repeated ones included, in field
// order; the first invalid one gives InvalidUtf8Error.
Status CheckUtf8(const google::protobuf::Message& m);

// The canonical proto3 binary form of m (fields in number order, unknown
// fields last, packed repeated scalars). Fails only on invalid UTF-8.
Result<Bytes> Encode(const google::protobuf::Message& m);

// Replaces m by the record decoded from data. On failure m is cleared.
Status Decode(const uint8_t* data, size_t len, google::protobuf::Message& m);
inline Status Decode(const Bytes& data, google::protobuf::Message& m) { return Decode(data.data(), data.size(), m); }
inline Status Decode(std::string_view data, google::protobuf::Message& m) {
  return Decode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), m);
}

// A fresh record of type T decoded from data.
template <typename T>
Result<T> DecodeAs(const Bytes& data) {
  T m;
  if (auto st = Decode(data, m); !st) return std::unexpected(st.error());
  return m;
}

// One-line human-readable text form, for logs only (never parsed back).
std::string TextForm(const google::protobuf::Message& m);

}  // namespace vesk
