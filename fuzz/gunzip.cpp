// Gunzip on any octets; what it reads must survive Gzip and Gunzip unchanged.
#include <cstdint>
#include <cstdlib>

#include "lib/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = vesk::Gunzip(data, size);
  if (!out) return 0;
  auto gz = vesk::Gzip(*out);
  if (!gz) std::abort();
  auto back = vesk::Gunzip(*gz);
  if (!back || *back != *out) std::abort();
  return 0;
}
