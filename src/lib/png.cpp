/*
 * Turns raw pixel buffers into PNG octets and back, all in memory. Both encoders hand their pixel
 * format to one shared routine, which runs libpng once to learn the size and again to write.
 * Decoding checks the dimensions from the header before allocating, then reads grey with alpha and
 * flattens it to plain grey.
 */
#include "lib/png.h"

#include <cstring>
#include <string>

#include <png.h>

namespace vesk {

namespace {

// Frees what libpng's simplified API holds on every way out.
class ImageGuard {
 public:
  // The png_image must outlive the guard, so callers declare it first and zero it before the guard
  // can see it.
  explicit ImageGuard(png_image* img) : img_(img) {}
  ~ImageGuard() { png_image_free(img_); }
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;

 private:
  png_image* img_;
};

Error pngError(const char* op, const png_image& img) {
  std::string msg = img.message[0] ? img.message : "unknown error";
  return Error(std::string("png: ") + op + ": " + msg);
}

Result<Bytes> encode(uint32_t width, uint32_t height, png_uint_32 format, const Bytes& pixels, size_t channels) {
  // libpng gets a bare pointer without a length, so the buffer must match exactly: 10 x 10 RGBA
  // needs 400 octets.
  if (width == 0 || height == 0 || pixels.size() != static_cast<size_t>(width) * height * channels)
    return Fail("png: encode: bad image size");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = format;
  ImageGuard guard(&img);
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(img, size, 0, pixels.data(), 0, nullptr)) return Fail(pngError("encode", img));
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, pixels.data(), 0, nullptr))
    return Fail(pngError("encode", img));
  out.resize(size);
  return out;
}

}  // namespace

Result<Bytes> EncodeGreyPng(const GreyImage& img) {
  return encode(img.width, img.height, PNG_FORMAT_GRAY, img.pixels, 1);
}

Result<Bytes> EncodeRgbaPng(uint32_t width, uint32_t height, const Bytes& rgba) {
  return encode(width, height, PNG_FORMAT_RGBA, rgba, 4);
}

Result<GreyImage> DecodeGreyPng(const uint8_t* data, size_t len) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ImageGuard guard(&img);
  if (!png_image_begin_read_from_memory(&img, data, len)) return Fail(pngError("decode", img));
  // Only the header has been read here, so an oversized image costs no pixel buffer. 8192 x 8192
  // is exactly the limit and passes.
  if (img.width == 0 || img.height == 0 || static_cast<uint64_t>(img.width) * img.height > kPngMaxPixels)
    return Fail("png: decode: image too large");
  // Must follow the header read, which sets format to the file's own layout.
  img.format = PNG_FORMAT_GA;
  Bytes ga(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, ga.data(), 0, nullptr)) return Fail(pngError("decode", img));
  GreyImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(static_cast<size_t>(img.width) * img.height);
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    unsigned g = ga[2 * i], a = ga[2 * i + 1];
    // Blends over white; the 127 rounds to nearest. Black at a = 128 gives (0 + 32385 + 127) / 255
    // = 127.
    out.pixels[i] = static_cast<uint8_t>((g * a + 255u * (255u - a) + 127u) / 255u);
  }
  return out;
}

}  // namespace vesk
