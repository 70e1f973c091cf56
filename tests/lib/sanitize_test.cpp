#include <gtest/gtest.h>

#include <string>

#include "lib/util/encoding.h"
#include "lib/util/sanitize.h"

namespace vesk {
namespace {

TEST(SafeFileName, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Ordinary names are today's names.
      {"Alice", "Alice"},
      {"Alice-Bob", "Alice-Bob"},
      {"report v2.pdf", "report v2.pdf"},
      {"Zoë 日本", "Zoë 日本"},
      {"a.b.c", "a.b.c"},
      // Nothing climbs out or hides.
      {"x/../../evil", "x_______evil"},
      {"/etc/passwd", "_etc_passwd"},
      {"..\\..\\win", "______win"},
      {"..", "__"},
      {".", "_"},
      {".bashrc", "_bashrc"},
      {"...x", "__.x"},
      {"a..b", "a__b"},
      {"", "_"},
      // Control characters, C1 and broken UTF-8.
      {"a\nb\tc\x1b[2J", "a_b_c_[2J"},
      {"del\x7f", "del_"},
      {"c1\xc2\x9b" "x", "c1_x"},
      {"bad\xff\xc0\xaf", "bad___"},
      {std::string("nul\0x", 5), "nul_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.in), c.want) << c.in;
}

TEST(SafeFileName, LongNamesAreCutKeepingTheExtension) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(300, 'a') + ".pdf", 20, std::string(16, 'a') + ".pdf"},
      {std::string(300, 'a'), 20, std::string(20, 'a')},
      // An "extension" that is most of the name is not kept.
      {"a." + std::string(40, 'b'), 20, "a." + std::string(18, 'b')},
      // A cut never splits a character: 'é' is two bytes.
      {std::string(30, '\xc3') , 10, std::string(10, '_')},
      {"\xc3\xa9\xc3\xa9\xc3\xa9.txt", 9, "\xc3\xa9\xc3\xa9.txt"},
  };
  for (const auto& c : cases) {
    std::string got = SafeFileName(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(IsValidUtf8(got)) << got;
  }
  EXPECT_LE(SafeFileName(std::string(1000, 'x')).size(), kSafeNameMax);
}

TEST(ForTerminal, Cases) {
  struct Case {
    std::string in;
    TerminalLines lines;
    std::string want;
  } cases[] = {
      {"hello, world", TerminalLines::kOne, "hello, world"},
      {"tab\tstays é 日本", TerminalLines::kOne, "tab\tstays é 日本"},
      // Title and screen-clearing sequences show as text.
      {"\x1b]0;owned\x07\x1b[2J", TerminalLines::kOne, "\\x1b]0;owned\\x07\\x1b[2J"},
      {"cr\rover", TerminalLines::kOne, "cr\\rover"},
      {"del\x7f", TerminalLines::kOne, "del\\x7f"},
      {"csi\xc2\x9b" "31m", TerminalLines::kOne, "csi\\u009b31m"},
      {"raw\x9b" "31m", TerminalLines::kOne, "raw\\x9b31m"},
      {std::string("nul\0", 4), TerminalLines::kOne, "nul\\x00"},
      // A field keeps to its line; a text marks where it continues.
      {"one\nAlice > fake", TerminalLines::kOne, "one\\nAlice > fake"},
      {"one\nAlice > fake", TerminalLines::kMany, "one\n  | Alice > fake"},
      {"a\n\nb\n", TerminalLines::kMany, "a\n  | \n  | b\n  | "},
      {"one\r\nAlice > fake", TerminalLines::kMany, "one\\r\n  | Alice > fake"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTerminal(c.in, c.lines), c.want) << c.in;
}

TEST(ForTerminalStrict, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello, é 日本 😀", "hello, é 日本 😀"},
      {"tab\tcr\rlf\nesc\x1b[2J", "tab\\x09cr\\x0dlf\\x0aesc\\x1b[2J"},
      {"csi\xc2\x9b" "31m del\x7f", "csi\\u{009b}31m del\\x7f"},
      // Reordering and line-breaking characters cannot pose as another text.
      {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\\u{2066}x\\u{2069}"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
      // Not UTF-8: lead octets past F4, overlong forms, surrogates, cut sequences.
      {"\xf8\x80\x80", "\\xf8\\x80\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTerminalStrict(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vesk
