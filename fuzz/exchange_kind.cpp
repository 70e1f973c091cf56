// The kind test of exchange files (invitation check) on any octets.
#include <cstdint>
#include <cstdlib>

#include "lib/exchangefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = vesk::ClassifyExchangeFile(vesk::Bytes(data, data + size));
  if (f.kind == vesk::ExchangeFileKind::Invitation && f.payload.uuid().size() != 36) std::abort();
  if (f.kind == vesk::ExchangeFileKind::Confirmation && f.card.dr_root_key().empty()) std::abort();
  return 0;
}
