// The compact form shared by ContactCard and InvitationInitPayload:
// the record encoded, then gzip at level 9 with the fixed header of
// lib/gzip.h. Thread-safe for distinct records.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "lib/util/encoding.h"

namespace vesk {

// Mode of a new exchange file (".vkiv") or QR image; an existing file keeps its own.
inline constexpr unsigned kExchangeFileMode = 0600;

// Encode, then gzip; the encoder's or gzip's error unchanged.
Result<Bytes> CompressMessage(const google::protobuf::Message& m);
// Gunzip, then decode into m (reset first; reset again on failure).
Status DecompressInto(const Bytes& compact, google::protobuf::Message& m);
// CompressMessage, then the octets to file atomically (0600 when new).
Status WriteCompressedMessage(const google::protobuf::Message& m, const std::string& file);
// CompressMessage, then its QR image to file atomically (0600 when new).
Status WriteQrMessage(const google::protobuf::Message& m, const std::string& file);

// The compact octets held by an exchange file: a PNG (known by its signature)
// is read as a QR image, anything else is returned as it is.
Result<Bytes> ReadCompactFile(const std::string& path);

}  // namespace vesk
