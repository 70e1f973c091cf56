#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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
      {"evil\xe2\x80\xaetxt.exe", "evil<U+202E>txt.exe"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso<U+2066>x<U+2069>"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls<U+2028>ps<U+2029>"},
      // Every invisible format character shows, as in ForTerminal.
      {"Alice\xe2\x80\x8b", "Alice<U+200B>"},
      {"\xef\xbb\xbf" "bom\xc2\xadshy", "<U+FEFF>bom<U+00AD>shy"},
      {"tag\xf3\xa0\x81\x81", "tag<U+E0041>"},
      {"lrm\xe2\x80\x8e\tx", "lrm<U+200E>\\x09x"},
      // Not UTF-8: lead octets past F4, overlong forms, surrogates, cut sequences.
      {"\xf8\x80\x80", "\\xf8\\x80\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTerminalStrict(c.in), c.want) << c.in;
}

// Format characters (category Cf) are invisible or reorder what follows them:
// in either line mode and in the strict form they show as "<U+XXXX>".
TEST(ForTerminal, FormatCharactersShowAsCodePoints) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Alice\xe2\x80\x8b", "Alice<U+200B>"},                      // zero-width space
      {"a\xe2\x80\x8c" "b\xe2\x80\x8d" "c", "a<U+200C>b<U+200D>c"},  // non-joiner, joiner
      {"\xe2\x80\x8eL\xe2\x80\x8fR", "<U+200E>L<U+200F>R"},           // direction marks
      {"evil\xe2\x80\xaetxt.exe", "evil<U+202E>txt.exe"},             // right-to-left override
      {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9",  // the isolates
       "<U+2066>a<U+2067>b<U+2068>c<U+2069>"},
      {"\xef\xbb\xbfhi", "<U+FEFF>hi"},                               // byte order mark
      {"soft\xc2\xadhyphen", "soft<U+00AD>hyphen"},                   // two-octet Cf
      {"\xd8\x80" "1", "<U+0600>1"},                                  // Arabic number sign
      {"tag\xf3\xa0\x81\x81", "tag<U+E0041>"},                          // four-octet tag
      {"\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", "<U+E0001><U+E007F>"},        // the tag block's ends
      {"hiero\xf0\x93\x90\xbf", "hiero<U+1343F>"},                     // in Unicode 15's range
      {"music\xf0\x9d\x85\xb3", "music<U+1D173>"},
      // Neighbours of format characters are ordinary text.
      {"\xc2\xac\xc2\xae \xe2\x80\x8a\xe2\x80\x90 \xe2\x81\x85 \xef\xbb\xbe \xf3\xa0\x82\x80",
       "\xc2\xac\xc2\xae \xe2\x80\x8a\xe2\x80\x90 \xe2\x81\x85 \xef\xbb\xbe \xf3\xa0\x82\x80"},
      {"plain text, é 日本 😀", "plain text, é 日本 😀"},
      // Mixed with controls and broken octets, each keeps its own form.
      {"\x1b[31m\xe2\x80\x8b\x7f\xff\xe2\x80\xae", "\\x1b[31m<U+200B>\\x7f\\xff<U+202E>"},
      // A cut Cf sequence is broken octets, not a character.
      {"cut\xe2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForTerminal(c.in, TerminalLines::kOne), c.want) << c.in;
    EXPECT_EQ(ForTerminal(c.in, TerminalLines::kMany), c.want) << c.in;
    EXPECT_EQ(ForTerminalStrict(c.in), c.want) << c.in;
  }
  // C1 controls and line breaks keep each function's own form around them.
  const std::string c1 = "\xe2\x80\x8b\xc2\x9b\xe2\x80\x8f";
  EXPECT_EQ(ForTerminal(c1), "<U+200B>\\u009b<U+200F>");
  EXPECT_EQ(ForTerminalStrict(c1), "<U+200B>\\u{009b}<U+200F>");
  const std::string text = "x\xe2\x80\x8b\ny\xe2\x80\xae";
  EXPECT_EQ(ForTerminal(text, TerminalLines::kOne), "x<U+200B>\\ny<U+202E>");
  EXPECT_EQ(ForTerminal(text, TerminalLines::kMany), "x<U+200B>\n  | y<U+202E>");
  EXPECT_EQ(ForTerminalStrict(text), "x<U+200B>\\x0ay<U+202E>");
}

// Every character of the Cf ranges is escaped, the ones just outside are not.
TEST(ForTerminal, FormatRangesEndWhereTheyShould) {
  const auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    return s + static_cast<char>(0x80 | (cp & 0x3F));
  };
  struct Range {
    uint32_t first, last;
  } ranges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& r : ranges) {
    for (uint32_t cp = r.first; cp <= r.last; ++cp)
      EXPECT_EQ(ForTerminal(utf8(cp)), fmt::format("<U+{:04X}>", cp)) << std::hex << cp;
    // Outside neighbours that are themselves no format characters stay raw.
    for (uint32_t cp : {r.first - 1, r.last + 1}) {
      bool inside = false;
      for (const auto& o : ranges) inside |= cp >= o.first && cp <= o.last;
      if (!inside && cp >= 0xA0) {
        EXPECT_EQ(ForTerminal(utf8(cp)), utf8(cp)) << std::hex << cp;
      }
    }
  }
}

TEST(NameSkeleton, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"},
      {"Alice", "alice"},
      {"Alice\xe2\x80\x8b", "alice"},
      {"\xe2\x80\x8e" "A\xc2\xadli\xe2\x81\xa6" "ce\xf3\xa0\x81\x81", "alice"},
      {"\xc3\x89LODIE \xc5\xbd\xc3\x96\xc5\xb8", "\xc3\xa9lodie \xc5\xbe\xc3\xb6\xc3\xbf"},  // ÉLODIE ŽÖŸ
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x86", "\xcf\x83\xce\xbf\xcf\x86\xce\xac"},             // ΣΟΦΆ
      {"\xd0\x90\xd0\x9b\xd0\x81\xd0\x8f", "\xd0\xb0\xd0\xbb\xd1\x91\xd1\x9f"},             // АЛЁЏ
      {"\xc3\x97\xc3\x9f", "\xc3\x97\xc3\x9f"},   // × and ß have no single lower-case letter
      {"\xc4\xb0", "\xc4\xb0"},                   // dotted İ: lower case is two characters
      {"\xc4\x80\xc4\x81\xc5\x89", "\xc4\x81\xc4\x81\xc5\x89"},  // a pair, and an odd letter between runs
      {"Bob\xff", "bob\xff"},                      // broken octets are kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameSkeleton(c.in), c.want) << c.in;
}

TEST(LookalikeOf, Cases) {
  const std::vector<std::string> contacts = {"Bob", "Alice", "Carol"};
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"Alice\xe2\x80\x8b", "Alice"},
      {"\xe2\x80\xae" "Alice", "Alice"},
      {"alice", "Alice"},
      {"ALICE\xef\xbb\xbf", "Alice"},
      {"Alice", std::nullopt},  // the contact itself is no lookalike
      {"Dave", std::nullopt},
      {"Alic", std::nullopt},
      {"\xd0\x90lice", std::nullopt},  // Cyrillic A: another script is not matched
  };
  for (const auto& c : cases) EXPECT_EQ(LookalikeOf(c.name, contacts), c.want) << c.name;
  // Nothing to compare with; and the first of several lookalikes is the one named.
  EXPECT_EQ(LookalikeOf("Alice", {}), std::nullopt);
  EXPECT_EQ(LookalikeOf("alice", {"ALICE", "Alice"}), "ALICE");
  EXPECT_EQ(LookalikeOf("alice", {"alice", "Alice"}), "Alice");
}

}  // namespace
}  // namespace vesk
