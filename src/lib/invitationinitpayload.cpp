/*
 * Binds the InvitationInitPayload message to the shared codec, compression and file routines,
 * which do the actual work and report their own errors.
 */
#include "lib/invitationinitpayload.h"

#include "lib/compact.h"
#include "lib/schema.h"

namespace vesk {

Result<Bytes> Serialize(const vesklib::InvitationInitPayload& payload) { return Encode(payload); }

Result<Bytes> Compress(const vesklib::InvitationInitPayload& payload) { return CompressMessage(payload); }

Result<vesklib::InvitationInitPayload> NewInvitationInitPayloadFromCompressed(const Bytes& compact) {
  vesklib::InvitationInitPayload payload;
  // Decoding fills a local payload, so a failure returns only the error and drops whatever was
  // filled in.
  if (auto st = DecompressInto(compact, payload); !st) return std::unexpected(st.error());
  return payload;
}

Status WriteCompressed(const vesklib::InvitationInitPayload& payload, const std::string& file) {
  return WriteCompressedMessage(payload, file);
}

Status WriteQr(const vesklib::InvitationInitPayload& payload, const std::string& file) {
  return WriteQrMessage(payload, file);
}

}  // namespace vesk
