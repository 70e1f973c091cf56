// NewInvitationInitPayloadFromCompressed on any octets; a payload read must
// compress and read back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "lib/invitationinitpayload.h"
#include "lib/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::Bytes in(data, data + size);
  auto payload = vesk::NewInvitationInitPayloadFromCompressed(in);
  if (!payload) return 0;
  auto compact = vesk::Compress(*payload);
  if (!compact) std::abort();
  auto back = vesk::NewInvitationInitPayloadFromCompressed(*compact);
  if (!back || *vesk::Encode(*back) != *vesk::Encode(*payload)) std::abort();
  return 0;
}
