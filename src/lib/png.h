// PNG images in memory, through libpng's simplified API (which reports errors
// as return values rather than by longjmp). Pure functions, thread-safe.
#pragma once

#include <cstdint>

#include "lib/util/encoding.h"

namespace vesk {

// Largest image DecodeGreyPng accepts, in pixels (a hostile file must not
// make us allocate gigabytes).
inline constexpr uint64_t kPngMaxPixels = 64ull << 20;

// An 8-bit greyscale image, one octet per pixel, rows top to bottom.
struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes pixels;  // width * height octets
};

// An 8-bit greyscale PNG of img.
Result<Bytes> EncodeGreyPng(const GreyImage& img);
// An 8-bit RGBA PNG of a width x height image given as 4 octets per pixel.
Result<Bytes> EncodeRgbaPng(uint32_t width, uint32_t height, const Bytes& rgba);
// Any PNG, as 8-bit grey; transparent parts are laid over white.
Result<GreyImage> DecodeGreyPng(const uint8_t* data, size_t len);
inline Result<GreyImage> DecodeGreyPng(const Bytes& png) { return DecodeGreyPng(png.data(), png.size()); }

}  // namespace vesk
