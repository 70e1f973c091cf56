// Reading a QR code from any octets taken as a PNG file.
#include <cstdint>

#include "lib/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vesk::ReadQrFromPng(data, size);
  return 0;
}
