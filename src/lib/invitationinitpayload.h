// Operations on the wire InvitationInitPayload: its compact form,
// exchange file and QR image. Errors of the codec, gzip, QR encoder and file
// system are returned unchanged. Thread-safe for distinct payloads.
#pragma once

#include <string>

#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk {

// The encoded payload.
Result<Bytes> Serialize(const vesklib::InvitationInitPayload& payload);
// The compact form: encoded, then gzip level 9.
Result<Bytes> Compress(const vesklib::InvitationInitPayload& payload);
// A new payload from a compact form; gzip and decoding errors unchanged.
Result<vesklib::InvitationInitPayload> NewInvitationInitPayloadFromCompressed(const Bytes& compact);
// The compact form to file (".vkiv"), atomically, mode 0600 when new.
Status WriteCompressed(const vesklib::InvitationInitPayload& payload, const std::string& file);
// The compact form as a QR-code PNG to file, atomically, mode 0600 when new.
Status WriteQr(const vesklib::InvitationInitPayload& payload, const std::string& file);

}  // namespace vesk
