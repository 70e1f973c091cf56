// NewContactCardFromCompressed on any octets; a card read must compress and
// read back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "lib/contactcard.h"
#include "lib/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::Bytes in(data, data + size);
  auto card = vesk::NewContactCardFromCompressed(in);
  if (!card) return 0;
  auto compact = vesk::Compress(*card);
  if (!compact) std::abort();
  auto back = vesk::NewContactCardFromCompressed(*compact);
  if (!back || *vesk::Encode(*back) != *vesk::Encode(*card)) std::abort();
  return 0;
}
