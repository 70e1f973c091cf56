#include <gtest/gtest.h>

#include <string>

#include "lib/pgp/armor.h"
#include "lib/symcrypt.h"

namespace vesk {
namespace {

// "hello" armored with its CRC-24 ("=" line), as any writer would.
constexpr const char* kClean =
    "-----BEGIN PGP MESSAGE-----\n"
    "Version: x\n"
    "Comment: y\n"
    "\n"
    "aGVs\n"
    "bG8=\n"
    "=R/WK\n"
    "-----END PGP MESSAGE-----\n";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

std::string CrLf(std::string s) {
  for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 2) s.insert(i, "\r");
  return s;
}

TEST(PgpArmor, CleanFormsAreRead) {
  const pgp::SecretBytes hello = {'h', 'e', 'l', 'l', 'o'};
  for (const std::string& text : {std::string(kClean), CrLf(kClean), "\n  " + std::string(kClean) + "\n\n",
                                  Replace(kClean, "=R/WK\n", ""), Replace(kClean, "Version: x\nComment: y\n", ""),
                                  Replace(kClean, "aGVs\n", "aGVs  \t\n")}) {
    auto got = pgp::DearmorMessage(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, hello) << text;
  }
}

// Anything else is left to the general reader, which decides.
TEST(PgpArmor, OtherTextIsLeftAlone) {
  for (const std::string& text : {
           Replace(kClean, "=R/WK", "=R/WL"),                    // checksum does not match
           Replace(kClean, "PGP MESSAGE-----\nV", "PGP SIGNATURE-----\nV"),  // another kind
           std::string(kClean) + "more\n",                       // text after the end line
           Replace(kClean, "Comment: y\n\n", "Comment: y\n"),     // no blank line after the headers
           Replace(kClean, "Comment: y", "Comment y"),            // not a header line
           Replace(kClean, "aGVs", "aG*s"),                       // not Base64
           Replace(kClean, "bG8=", "bG8"),                        // Base64 cut short
           Replace(kClean, "aGVs\nbG8=\n", ""),                   // no data
           Replace(kClean, "aGVs\nbG8=", "aGU=\nbG8="),           // padding inside the data
           Replace(kClean, "aGVs", " aGVs"),                      // a data line indented
           Replace(kClean, "bG8=\n=R/WK", "=R/WK\nbG8="),         // checksum before the last data line
           Replace(kClean, "MESSAGE-----\nV", "MESSAGE----- x\nV"), // text after the begin line
           std::string(kClean) + kClean,                          // two blocks
           std::string("-----BEGIN PGP MESSAGE-----\n"),          // cut short
           std::string(""),
       }) {
    EXPECT_FALSE(pgp::DearmorMessage(text)) << text;
  }
}

// The identity file's form, written through RNP's armor, is read by ours.
TEST(PgpArmor, ReadsOurIdentityForm) {
  auto armored = SymEncryptArmoredText("pw", "{\"a\":1}\n");
  ASSERT_TRUE(armored);
  auto binary = pgp::DearmorMessage(*armored);
  ASSERT_TRUE(binary);
  auto plain = SymDecrypt("pw", Bytes(binary->begin(), binary->end()));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(ToString(*plain), "{\"a\":1}\r\n");
}

}  // namespace
}  // namespace vesk
