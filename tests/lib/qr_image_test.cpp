// QR-code images of compact forms and reading them back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <png.h>

#include "lib/compact.h"
#include "lib/contactcard.h"
#include "lib/exchangefile.h"
#include "lib/invitationinitpayload.h"
#include "lib/png.h"
#include "lib/qr.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "vesk-qr-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Gives the command's standard output, or nothing when the pipe cannot be opened or the exit
// status is not zero. A tool that is not installed counts as the latter, since the shell then
// exits with 127.
std::optional<std::string> RunShell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// What zbarimg decodes from a PNG, in binary mode (which adds no line break).
std::optional<Bytes> Zbarimg(const std::string& path) {
  // Order matters: the first -S switches every symbology off, the second turns QR back on. The
  // path sits in single quotes, so it must not contain one.
  auto out = RunShell("zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary '" + path + "' 2>/dev/null");
  if (!out) return std::nullopt;
  return ToBytes(*out);
}

// The keys are random, so two calls give different cards; a test that compares forms has to keep
// one card and derive them all from it.
vesklib::ContactCard Card() {
  vesklib::ContactCard c;
  c.set_name("Carol");
  c.set_contact_public_key(Base64Encode(RandomBytes(120)));
  c.set_encryption_public_key(Base64Encode(RandomBytes(120)));
  c.set_lookup_public_key(Base64Encode(RandomBytes(120)));
  c.set_symetric_key(Base64Encode(RandomBytes(32)));
  c.set_invitation_id(NewUuid());
  c.set_invitation_message("I'm your friend !");
  c.set_dr_root_key(Base64Encode(RandomBytes(32)));
  c.set_dr_public_key(Base64Encode(RandomBytes(32)));
  AddUrls(c, {"http://127.0.0.1:8080"});
  return c;
}

// Version capacities in octets, byte mode, level L (ISO/IEC 18004 table 7).
constexpr int kCapacityL[40] = {17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
                                520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
                                1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};

TEST(QrImage, SmallestVersionAtLevelL) {
  // Visits 1, 2, 3, 4, 5, 12, 19, 26, 33 and 40: each of the small versions, then steps of seven
  // that end exactly on the largest.
  for (int v = 1; v <= 40; v += (v < 5 ? 1 : 7)) {
    auto fits = EncodeQrSymbol(RandomBytes(kCapacityL[v - 1]));
    ASSERT_TRUE(fits) << v;
    EXPECT_EQ(fits->version, v);
    EXPECT_EQ(fits->width, 17 + 4 * v);
    // One octet past the capacity must move to the next version: 17 octets give version 1, 18 give
    // version 2. Version 40 has no successor; LimitsOfTheEncoder covers that end.
    if (v < 40) {
      auto next = EncodeQrSymbol(RandomBytes(kCapacityL[v - 1] + 1));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->version, v + 1);
    }
  }
  auto one = EncodeQrSymbol(Bytes{0x42});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->version, 1);
}

TEST(QrImage, LimitsOfTheEncoder) {
  auto max = EncodeQrSymbol(RandomBytes(kQrMaxOctets));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->version, 40);
  auto over = EncodeQrSymbol(RandomBytes(kQrMaxOctets + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "content too long to encode");
  auto empty = EncodeQrSymbol(Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no data to encode");
}

TEST(QrImage, ImageGeometry) {
  Bytes content = *Compress(Card());
  auto sym = EncodeQrSymbol(content);
  ASSERT_TRUE(sym);
  auto png = EncodeQrPng(content);
  ASSERT_TRUE(png);
  // IHDR: 512 x 512, bit depth 8, colour type 0 (greyscale), no interlace.
  ASSERT_GT(png->size(), 33u);
  const uint8_t ihdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 2, 0, 0, 0, 2, 0, 8, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(png->data() + 8, ihdr, sizeof ihdr), 0);

  auto img = DecodeGreyPng(*png);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 512u);
  ASSERT_EQ(img->height, 512u);
  // Eight extra modules give a quiet zone of four on each side, and the scale is the largest whole
  // number of pixels that fits. A symbol 57 wide gives total 65, scale 7 and origin (512 - 455) /
  // 2 + 28 = 56.
  int total = sym->width + 8, scale = 512 / total;
  int origin = (512 - total * scale) / 2 + 4 * scale;
  ASSERT_GE(scale, 1);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      uint8_t px = img->pixels[static_cast<size_t>(y) * 512 + x];
      ASSERT_TRUE(px == 0 || px == 255);
      // Integer division rounds toward zero, so without the sign test the pixels just left of the
      // origin would count as module 0 (-3 / 7 is 0) instead of margin.
      int mx = (x - origin) >= 0 ? (x - origin) / scale : -1, my = (y - origin) >= 0 ? (y - origin) / scale : -1;
      bool inside = mx >= 0 && my >= 0 && mx < sym->width && my < sym->width;
      uint8_t want = inside && sym->modules[static_cast<size_t>(my) * sym->width + mx] ? 0 : 255;
      ASSERT_EQ(px, want) << x << "," << y;
    }
  }
  // Centred: the white margins on opposite sides differ by at most one pixel.
  int first_dark = -1, last_dark = -1;
  // Columns are the outer loop, so the first dark pixel found gives the leftmost dark column.
  // Finder patterns reach both side edges, so these columns mark the symbol's edges; at width 57
  // they are 56 and 454, leaving margins of 56 and 57.
  for (int x = 0; x < 512; ++x)
    for (int y = 0; y < 512; ++y)
      if (img->pixels[static_cast<size_t>(y) * 512 + x] == 0) {
        if (first_dark < 0) first_dark = x;
        last_dark = x;
      }
  EXPECT_LE(std::abs(first_dark - (511 - last_dark)), 1);
  EXPECT_GE(first_dark, 4 * scale);
}

TEST(QrImage, CardWrittenAndReadBack) {
  TempDir dir;
  auto card = Card();
  Bytes compact = *Compress(card);
  // A fixed umask makes the mode check independent of the environment: a file created with 0666
  // would show as 0644 here. The old value is restored right after the write.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteQr(card, dir / "carol.png"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "carol.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // not 0666: the card holds secrets

  auto read = ReadQr(dir / "carol.png");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, compact);
  auto zbar = Zbarimg(dir / "carol.png");
  ASSERT_TRUE(zbar) << "zbarimg failed";
  EXPECT_EQ(*zbar, compact);

  auto back = NewContactCardFromCompressed(*read);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), card.SerializeAsString());
  EXPECT_EQ(*ReadCompactFile(dir / "carol.png"), compact);
  EXPECT_EQ(ExchangeFileKindOf(*ReadCompactFile(dir / "carol.png")), ExchangeFileKind::Confirmation);
}

TEST(QrImage, PayloadWrittenAndReadBack) {
  TempDir dir;
  vesklib::InvitationInitPayload p;
  p.set_uuid(NewUuid());
  p.set_name("Alice");
  p.set_public_key(Base64Encode(RandomBytes(400)));
  p.set_invitation_message("I'm your friend !");
  ASSERT_TRUE(WriteQr(p, dir / "alice.png"));
  auto compact = ReadCompactFile(dir / "alice.png");
  ASSERT_TRUE(compact) << compact.error().text();
  EXPECT_EQ(*compact, *Compress(p));
  auto zbar = Zbarimg(dir / "alice.png");
  ASSERT_TRUE(zbar);
  EXPECT_EQ(*zbar, *compact);
  auto kind = ClassifyExchangeFile(*compact);
  EXPECT_EQ(kind.kind, ExchangeFileKind::Invitation);
  EXPECT_EQ(kind.payload.uuid(), p.uuid());
}

TEST(QrImage, EveryOctetValueSurvives) {
  TempDir dir;
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // Text that a decoder guessing a character set would mangle.
  Bytes sjis = {0x82, 0xA0, 0x93, 0xFA, 0x96, 0x7B, 0xE2, 0x82, 0xAC, 0xC3, 0x28, 0x00, 0x0A, 0x0D};
  // The same file is overwritten in each round. The third content ends in a line break, which a
  // reader that treats the result as text could drop.
  for (const Bytes& content : {all, sjis, Bytes{'a', '\n'}, RandomBytes(1), RandomBytes(700)}) {
    ASSERT_TRUE(WriteQrFile(content, dir / "x.png"));
    auto read = ReadQr(dir / "x.png");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, content);
    auto zbar = Zbarimg(dir / "x.png");
    ASSERT_TRUE(zbar);
    EXPECT_EQ(*zbar, content);
  }
}

TEST(QrImage, The2953OctetLimit) {
  TempDir dir;
  // The largest symbol is 177 modules wide, so with its margins a module gets 512 / 185 = 2
  // pixels, the smallest modules the readers have to cope with.
  Bytes max = RandomBytes(kQrMaxOctets);
  ASSERT_TRUE(WriteQrFile(max, dir / "max.png"));
  auto read = ReadQr(dir / "max.png");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, max);
  auto zbar = Zbarimg(dir / "max.png");
  ASSERT_TRUE(zbar);
  EXPECT_EQ(*zbar, max);

  auto st = WriteQrFile(RandomBytes(kQrMaxOctets + 1), dir / "over.png");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "content too long to encode");
  EXPECT_FALSE(FileExists(dir / "over.png"));

  // A card whose compact form is too large for one symbol.
  vesklib::ContactCard big = Card();
  // 3000 random octets cannot be compressed below the 2953 limit, whatever is done about their
  // Base64 form.
  big.set_contact_public_key(Base64Encode(RandomBytes(3000)));
  ASSERT_GT(Compress(big)->size(), kQrMaxOctets);
  st = WriteQr(big, dir / "big.png");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "content too long to encode");
  EXPECT_FALSE(FileExists(dir / "big.png"));
}

TEST(QrImage, ReadErrors) {
  TempDir dir;
  auto missing = ReadQr(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);

  ASSERT_TRUE(WriteFileAtomic(dir / "text.png", ToBytes("not a png"), 0600));
  auto notpng = ReadQr(dir / "text.png");
  ASSERT_FALSE(notpng);
  EXPECT_EQ(notpng.error().text().rfind(dir / "text.png" + ": png: decode:", 0), 0u) << notpng.error().text();

  // A valid PNG without a dark pixel passes the decoder, so the error must come from the QR
  // search.
  GreyImage white;
  white.width = white.height = 64;
  white.pixels.assign(64 * 64, 255);
  ASSERT_TRUE(WriteFileAtomic(dir / "white.png", *EncodeGreyPng(white), 0600));
  auto none = ReadQr(dir / "white.png");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), dir / "white.png" + ": qr: no QR code found");
  auto compact = ReadCompactFile(dir / "white.png");
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().text(), dir / "white.png" + ": qr: no QR code found");
}

TEST(CardPicture, WritePngLaysOctetsOutAsPixels) {
  TempDir dir;
  auto card = Card();
  Bytes raw = *Encode(card);
  ASSERT_TRUE(WritePng(card, dir / "card-picture.png"));
  auto file = ReadFile(dir / "card-picture.png");
  ASSERT_TRUE(file);
  png_image img;
  std::memset(&img, 0, sizeof img);
  // libpng's simplified API needs a zeroed structure with the version set before the read begins.
  // The format is set between begin and finish, and PNG_IMAGE_SIZE depends on it, so the buffer is
  // allocated after that.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, file->data(), file->size()));
  img.format = PNG_FORMAT_RGBA;
  Bytes rgba(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr));
  // Adding 1 after rounding down leaves room for all octets: 300 octets are 100 pixels, the root
  // is 10 and the side 11, so 121 pixels. An empty card gives side 1.
  uint32_t side = static_cast<uint32_t>(std::floor(std::sqrt(raw.size() / 3.0))) + 1;
  EXPECT_EQ(img.width, side);
  EXPECT_EQ(img.height, side);
  for (size_t i = 0; i < static_cast<size_t>(side) * side; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // Octet 3 * i + c of the encoding is channel c of pixel i, row by row; channels past the end
      // are padded with 0.
      uint8_t want = 3 * i + c < raw.size() ? raw[3 * i + c] : 0;
      ASSERT_EQ(rgba[4 * i + c], want) << i;
    }
    ASSERT_EQ(rgba[4 * i + 3], 255);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "card-picture.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // An empty card is one black pixel.
  ASSERT_TRUE(WritePng(vesklib::ContactCard{}, dir / "empty.png"));
  auto grey = DecodeGreyPng(*ReadFile(dir / "empty.png"));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->width, 1u);
}

}  // namespace
}  // namespace vesk
