/*
 * Checks the helpers for base64, UTF-8, RFC 3339 times, random names and files. Tables of fixed
 * examples are run in both directions where a helper has an inverse, so formatting and parsing are
 * held to the same text. The two base64 decoders are compared with each other on damaged input.
 * The file test works in a fresh directory with a random name and removes it at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>

#include "lib/util/encoding.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace vesk {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  struct Case { std::string plain, encoded; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(ToString(*d), c.plain);
  }
  // In turn: padding left out, data after padding, a single character that holds only 6 bits, a
  // trailing newline, and a character outside the alphabet.
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v\n", "Zm9*"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// The fixed-size decoder reads stored keys in place of Base64Decode, so it
// must agree with it on every text of the length it expects, bad ones included.
TEST(Base64, FixedSizeDecoderAgreesWithDecoder) {
  // Sizes 0 to 34 go through all three padding forms many times.
  for (size_t size = 0; size <= 34; ++size) {
    Bytes plain = RandomBytes(size);
    const std::string text = Base64Encode(plain);
    std::vector<std::string> texts = {text};
    // Puts each of six characters at every position in turn, among them padding, a newline and an
    // octet above 0x7F. Some results are still valid base64, which is why the expected answer
    // comes from Base64Decode.
    for (size_t at = 0; at < text.size(); ++at)
      for (char c : {'=', '*', 'A', '/', '\n', '\x80'}) {
        std::string t = text;
        t[at] = c;
        texts.push_back(t);
      }
    for (const auto& t : texts) {
      auto want = Base64Decode(t);
      // The 0xee filling makes an octet that the decoder failed to write stand out in the
      // comparison.
      Bytes got(size, 0xee);
      const bool ok = Base64DecodeTo(t, got.data(), got.size());
      // A valid text may still have the wrong size: "Zg==" holds one octet, but changed to "ZgA="
      // it holds two, so the fixed-size decoder must refuse it.
      EXPECT_EQ(ok, want.has_value() && want->size() == size) << size << " " << t;
      if (ok && want) {
        EXPECT_EQ(got, *want) << t;
      }
    }
    Bytes out(size + 1);
    EXPECT_FALSE(Base64DecodeTo(text, out.data(), size + 1)) << "a text one octet short";
  }
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(IsValidUtf8("héllo — ok"));
  // An octet that never occurs, an overlong "/", a surrogate, and a three-octet sequence cut after
  // two.
  for (std::string bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xe2\x82")})
    EXPECT_FALSE(IsValidUtf8(bad));
}

TEST(Time, FormatAndParse) {
  // The seconds always count in UTC and the offset only shifts the text: 22:13:20 with -19800
  // seconds reads 16:43:20-05:30. Trailing zeros of the fraction are dropped, so 120000000 ns
  // becomes .12.
  struct Case { int64_t unix; int32_t nsec; int32_t offset; const char* text; } cases[] = {
      {Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 120000000, 0, "2023-11-14T22:13:20.12Z"},
      {1700000000, 1, 3600, "2023-11-14T23:13:20.000000001+01:00"},
      {1700000000, 0, -5 * 3600 - 1800, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& c : cases) {
    Time t{c.unix, c.nsec, c.offset};
    EXPECT_EQ(FormatRFC3339Nano(t), c.text);
    auto p = ParseRFC3339(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->unix, c.unix);
    EXPECT_EQ(p->nsec, c.nsec);
    EXPECT_EQ(p->offset, c.offset);
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20Z"));
  // Days past the end of the month are refused, not carried into the next one.
  for (const char* text : {"2023-02-29T00:00:00Z", "2023-02-31T00:00:00Z", "2023-04-31T00:00:00Z",
                           "1900-02-29T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  // 2000 is a leap year because 400 divides it, whereas 1900 in the list above is not.
  for (const char* text : {"2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2023-12-31T23:59:59Z"})
    EXPECT_TRUE(ParseRFC3339(text)) << text;
}

TEST(Random, UuidForm) {
  auto u = NewUuid();
  ASSERT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 form, index 14 is the first digit of the third group, which holds the UUID
  // version.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, NewUuid());
}

TEST(Files, AtomicWriteKeepsExistingModeAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-util-" + RandomAlphanumeric(8));
  ASSERT_TRUE(MkdirAll(dir.string(), 0700));
  auto path = (dir / "f").string();
  ASSERT_TRUE(WriteFileAtomic(path, std::string("one"), 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0640);
  // The mode argument is 0600 again, but the file now has 0640, and that must win: the argument
  // counts only for a file that does not exist yet.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("two"), 0600));
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFileString(path), "two");
  // A single entry means that no temporary file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  std::filesystem::remove_all(dir);
}

// Callers branch on the kind (a full disk is waited out, a missing file is
// absent), while the text stays the system's own words.
TEST(Files, PathErrorKindFollowsErrno) {
  struct Case {
    int err;
    ErrorKind kind;
    const char* text;
  };
  for (const Case& c : {Case{ENOSPC, ErrorKind::kNoSpace, "write /d/f: no space left on device"},
                        Case{EDQUOT, ErrorKind::kNoSpace, "write /d/f: disk quota exceeded"},
                        Case{ENOENT, ErrorKind::kNotFound, "write /d/f: no such file or directory"},
                        Case{EACCES, ErrorKind::kOther, "write /d/f: permission denied"}}) {
    Error e = PathError("write", "/d/f", c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
    // Wrapping adds a prefix to the text but must pass the kind on, or callers further up could no
    // longer branch on it.
    EXPECT_EQ(Error::wrap("ReadMessage: StoreMessage", e).kind(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace vesk
