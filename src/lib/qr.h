// QR-code images of compact forms. A symbol holds one byte-mode
// segment with the octets unchanged (no ECI), error-correction level L, the
// smallest version that fits. The image is a 512 x 512 8-bit greyscale PNG:
// symbol plus a 4-module quiet zone, scaled by the largest whole factor that
// fits, centred on white; dark modules 0, light 255.
// Reading back uses zbar in binary mode, so the exact octets come back.
// Thread-safe: every call uses its own encoder and scanner objects.
#pragma once

#include <string>

#include "lib/util/encoding.h"

namespace vesk {

inline constexpr int kQrImageSide = 512;
inline constexpr int kQrQuietZone = 4;
// Largest content of one symbol: version 40, level L, byte mode.
inline constexpr size_t kQrMaxOctets = 2953;

// A QR symbol: width x width modules, row by row, 1 for dark.
struct QrSymbol {
  int version = 0;
  int width = 0;
  Bytes modules;
};

// Errors (the encoder's own): "no data to encode", "content too long to encode".
Result<QrSymbol> EncodeQrSymbol(const Bytes& content);
// The 512 x 512 PNG of content's symbol.
Result<Bytes> EncodeQrPng(const Bytes& content);
// Writes EncodeQrPng(content) to path atomically, mode 0600 for a new file
// (not world-readable: a step-3 card holds the contact's secrets).
Status WriteQrFile(const Bytes& content, const std::string& path);

// The octets of the first QR code found in a PNG image.
Result<Bytes> ReadQrFromPng(const uint8_t* data, size_t len);
inline Result<Bytes> ReadQrFromPng(const Bytes& png) { return ReadQrFromPng(png.data(), png.size()); }
// The octets of the first QR code in the PNG file at pngPath.
Result<Bytes> ReadQr(const std::string& pngPath);

}  // namespace vesk
