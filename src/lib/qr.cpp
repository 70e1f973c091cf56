/*
 * Converts octets to a QR symbol, draws the symbol into a grey PNG, and reads the octets back out
 * of such an image. Writing goes through libqrencode for the modules, then a scaling step, then
 * the PNG encoder. Reading decodes the PNG to grey and passes the pixels to zbar, whose functions
 * are reached through a table of pointers bound on first use. That table is the only state calls
 * share, and it does not change once built.
 */
#include "lib/qr.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <qrencode.h>
#include <zbar.h>

#include "lib/png.h"
#include "lib/util/dynlib.h"
#include "lib/util/files.h"

namespace vesk {

// zbar.h, included from C++, declares its C interface inside namespace zbar.
using namespace zbar;

namespace {

// libqrencode allocates its objects itself, so they must go back through its own free functions
// rather than delete.
struct QrInputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct QrCodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};
// libzbar, loaded the first time an image is read (see util/dynlib.h).
struct Zbar {
  // Taking each type from the header's declaration lets the compiler check calls through the
  // pointer as it would direct ones.
  decltype(&zbar_image_scanner_create) scanner_create;
  decltype(&zbar_image_scanner_destroy) scanner_destroy;
  decltype(&zbar_image_scanner_set_config) scanner_set_config;
  decltype(&zbar_image_create) image_create;
  decltype(&zbar_image_destroy) image_destroy;
  decltype(&zbar_image_set_format) image_set_format;
  decltype(&zbar_image_set_size) image_set_size;
  decltype(&zbar_image_set_data) image_set_data;
  decltype(&zbar_scan_image) scan_image;
  decltype(&zbar_image_first_symbol) first_symbol;
  decltype(&zbar_symbol_next) symbol_next;
  decltype(&zbar_symbol_get_type) symbol_get_type;
  decltype(&zbar_symbol_get_data) symbol_get_data;
  decltype(&zbar_symbol_get_data_length) symbol_get_data_length;
};

Result<Zbar> BindZbar() {
  // Static, so the library object outlives this call and the pointers bound from it stay usable.
  static DynLib lib("libzbar.so.0");
  Zbar z{};
  // The list is built in full before the loop starts, so every bind is tried and the first failure
  // in list order is the one reported.
  for (Status s : {lib.Bind(z.scanner_create, "zbar_image_scanner_create"),
                   lib.Bind(z.scanner_destroy, "zbar_image_scanner_destroy"),
                   lib.Bind(z.scanner_set_config, "zbar_image_scanner_set_config"),
                   lib.Bind(z.image_create, "zbar_image_create"), lib.Bind(z.image_destroy, "zbar_image_destroy"),
                   lib.Bind(z.image_set_format, "zbar_image_set_format"),
                   lib.Bind(z.image_set_size, "zbar_image_set_size"),
                   lib.Bind(z.image_set_data, "zbar_image_set_data"), lib.Bind(z.scan_image, "zbar_scan_image"),
                   lib.Bind(z.first_symbol, "zbar_image_first_symbol"),
                   lib.Bind(z.symbol_next, "zbar_symbol_next"), lib.Bind(z.symbol_get_type, "zbar_symbol_get_type"),
                   lib.Bind(z.symbol_get_data, "zbar_symbol_get_data"),
                   lib.Bind(z.symbol_get_data_length, "zbar_symbol_get_data_length")}) {
    if (!s) return Fail("qr", s.error());
  }
  return z;
}

Result<const Zbar*> LoadZbar() {
  // Bound once, under the language's thread-safe static initialisation. A failure is kept too:
  // later calls return the same error without trying again.
  static const Result<Zbar> z = BindZbar();
  if (!z) return std::unexpected(z.error());
  return &*z;
}

// The destroy function is known only at run time, so the deleter carries the table. unique_ptr
// skips its deleter for a null pointer, so a failed create needs no special case.
struct ScannerFree {
  const Zbar* z;
  void operator()(zbar_image_scanner_t* p) const { z->scanner_destroy(p); }
};
struct ZbarImageFree {
  const Zbar* z;
  void operator()(zbar_image_t* p) const { z->image_destroy(p); }
};

}  // namespace

Result<QrSymbol> EncodeQrSymbol(const Bytes& content) {
  if (content.empty()) return Fail("no data to encode");
  if (content.size() > kQrMaxOctets) return Fail("content too long to encode");
  // Version 0 lets the encoder pick the smallest version that holds the data.
  std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(0, QR_ECLEVEL_L));
  if (!input) return Fail("qrencode: cannot create input");
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(content.size()), content.data()) != 0)
    return Fail("qrencode: cannot append data");
  // A null result does not say why, so errno tells content that is too long from other failures.
  // It is cleared first because a stale ERANGE would give the wrong message.
  errno = 0;
  std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeInput(input.get()));
  if (!code) {
    if (errno == ERANGE) return Fail("content too long to encode");
    return Fail("qrencode: encoding failed");
  }
  QrSymbol sym;
  sym.version = code->version;
  sym.width = code->width;
  sym.modules.resize(static_cast<size_t>(code->width) * code->width);
  // Only the lowest bit says dark or light; the other bits of each octet describe the module's
  // role in the symbol and are dropped.
  for (size_t i = 0; i < sym.modules.size(); ++i) sym.modules[i] = code->data[i] & 1;
  return sym;
}

Result<Bytes> EncodeQrPng(const Bytes& content) {
  auto sym = EncodeQrSymbol(content);
  if (!sym) return std::unexpected(sym.error());
  int total = sym->width + 2 * kQrQuietZone;
  int scale = kQrImageSide / total;
  if (scale < 1) return Fail("content too long to encode");
  // Centres symbol and quiet zone together, then steps over the quiet zone to the first module.
  // Version 1 is 21 modules wide: total 29, scale 17, 493 pixels used, so offset is 19 / 2 + 68 =
  // 77. Version 40, at 177 modules, still gets scale 2.
  int offset = (kQrImageSide - total * scale) / 2 + kQrQuietZone * scale;
  GreyImage img;
  img.width = img.height = kQrImageSide;
  // Starts all white, so the quiet zone and light modules need no drawing and the loops paint only
  // dark ones.
  img.pixels.assign(static_cast<size_t>(kQrImageSide) * kQrImageSide, 255);
  for (int my = 0; my < sym->width; ++my) {
    for (int mx = 0; mx < sym->width; ++mx) {
      if (!sym->modules[static_cast<size_t>(my) * sym->width + mx]) continue;
      for (int y = 0; y < scale; ++y) {
        uint8_t* row = img.pixels.data() + static_cast<size_t>(offset + my * scale + y) * kQrImageSide;
        // Paints one pixel row of the module's scale x scale square.
        std::fill(row + offset + mx * scale, row + offset + (mx + 1) * scale, 0);
      }
    }
  }
  return EncodeGreyPng(img);
}

Status WriteQrFile(const Bytes& content, const std::string& path) {
  // Encoding finishes before the path is touched, so content that cannot be encoded leaves an
  // existing file as it was.
  auto png = EncodeQrPng(content);
  if (!png) return std::unexpected(png.error());
  return WriteFileAtomic(path, *png, 0600);
}

Result<Bytes> ReadQrFromPng(const uint8_t* data, size_t len) {
  auto img = DecodeGreyPng(data, len);
  if (!img) return std::unexpected(img.error());
  auto loaded = LoadZbar();
  if (!loaded) return std::unexpected(loaded.error());
  const Zbar& z = **loaded;
  std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(z.scanner_create(), ScannerFree{&z});
  std::unique_ptr<zbar_image_t, ZbarImageFree> zimg(z.image_create(), ZbarImageFree{&z});
  if (!scanner || !zimg) return Fail("qr: cannot create scanner");
  // ZBAR_NONE addresses every symbology, so this switches all of them off. It must come before the
  // next line, which would otherwise be undone.
  z.scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  z.scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Binary mode: the segment's octets as they are, no character-set guessing.
  z.scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  z.image_set_format(zimg.get(), zbar_fourcc('Y', '8', '0', '0'));
  z.image_set_size(zimg.get(), img->width, img->height);
  // No cleanup handler is given, so zbar borrows the pixels. img is declared before zimg and is
  // therefore destroyed after it, which keeps them valid.
  z.image_set_data(zimg.get(), img->pixels.data(), img->pixels.size(), nullptr);
  int found = z.scan_image(scanner.get(), zimg.get());
  // Zero is not an error here: the loop then finds no symbol and the last line reports it.
  if (found < 0) return Fail("qr: scan failed");
  for (const zbar_symbol_t* s = z.first_symbol(zimg.get()); s; s = z.symbol_next(s)) {
    if (z.symbol_get_type(s) != ZBAR_QRCODE) continue;
    const auto* d = reinterpret_cast<const uint8_t*>(z.symbol_get_data(s));
    // Copied by length, since binary content may contain zero octets, and copied now because the
    // symbol's data goes away with zbar's objects.
    return Bytes(d, d + z.symbol_get_data_length(s));
  }
  return Fail("qr: no QR code found");
}

Result<Bytes> ReadQr(const std::string& pngPath) {
  auto png = ReadFile(pngPath);
  if (!png) return std::unexpected(png.error());
  auto out = ReadQrFromPng(*png);
  // Adds the path to decoding and scanning errors; an error from reading the file is passed on as
  // it came.
  if (!out) return Fail(pngPath, out.error());
  return out;
}

}  // namespace vesk
