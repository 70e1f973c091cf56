// Safety numbers against values worked out apart from this code, their
// symmetry, their independence from how a key is framed, and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/client/peer.h"
#include "lib/client/safetynumber.h"
#include "lib/util/encoding.h"

namespace vesk::client {
namespace {

// Two transferable public keys made with gpg (Ed25519 primary, Curve25519
// subkey; "alice <alice@example.invalid>", "bob <bob@example.invalid>"),
// exported binary and Base64-encoded. The digits below were computed by a
// separate python3 script written from docs/safety-number.md alone (its own
// packet-header parser, hashlib.sha512, 5120 rounds); the same values are the
// worked example there.
constexpr const char* kAlice =
    "mDMEayIaohYJKwYBBAHaRw8BAQdAp1PmFQuGieQw80myc+HOmB8ZSbcyxhiYeUF5WkqMP420HWFsaWNlIDxhbGljZUBleGFtcGxlLmludmFsaWQ+"
    "iJAEExYIADgWIQQF5rtF50/ilM0MWGJSS/gHh/ze3gUCayIaogIbAwULCQgHAgYVCgkICwIEFgIDAQIeAQIXgAAKCRBSS/gHh/ze3um+"
    "AQCgXZs4MuC6peWB5r8wmZIgKKiROJ3Kk1m7efVfjFzglQD+Inr1qkqNMFZP6IixzMGAKZlRHDg0Ahq6YFWCs+CAeQe4OARrIhqjEgorBgEEAZdV"
    "AQUBAQdAzVoJNUaZsnVvpEMOwEHD1r/HFvRlMEOMVv9wKvX7xyQDAQgHiHgEGBYIACAWIQQF5rtF50/ilM0MWGJSS/gHh/ze3gUCayIaowIbDAAK"
    "CRBSS/gHh/ze3h4WAQDqxVPG0rehInukBitZEGzZ2LiMou07kXFO1fp6TmYgTgEA77LNIs3CFXqzQmq8Nuic7AUGa6g/Zg+mVjNIQN9sSg8=";
constexpr const char* kBob =
    "mDMEayIaoxYJKwYBBAHaRw8BAQdAc+K1jZrcptZpzUhSMhqt9JuQbREwHmWpKeYOXl5IWOi0GWJvYiA8Ym9iQGV4YW1wbGUuaW52YWxpZD6IkAQT"
    "FggAOBYhBCgtbNxzH5u+O5jeX4EQWcgJh2uWBQJrIhqjAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheAAAoJEIEQWcgJh2uWXjMBAITvT4tW4ers"
    "jeexjaQWQMOtCh3ffqH7wqa2cJSPzpV4AP9NDhLhWkrFtXdXWCN8lZAl+FJU5h+OR+Icdz9DkrxaBLg4BGsiGqQSCisGAQQBl1UBBQEBB0Cm/Vgn"
    "ogGTY3MwBuu5ZEL6XOropz4CUpowtZDQ4rwWbAMBCAeIeAQYFggAIBYhBCgtbNxzH5u+O5jeX4EQWcgJh2uWBQJrIhqkAhsMAAoJEIEQWcgJh2uW"
    "RCEBAKjl+06RYBPF6J8PaKKb7solQogrSH/6LxkFyNt4LQ1FAQCsgpCiNyoP9JIni8ItueD/92IzOMCYficPMT5RiAJRCA==";

constexpr const char* kAliceDigits = "080831786626370604176685743046";
constexpr const char* kBobDigits = "142124350558065315297012912613";
constexpr const char* kNumber = "080831786626370604176685743046142124350558065315297012912613";

Bytes Decoded(const char* text) { return *Base64Decode(text); }

// The body of a key's first packet (both fixtures start with an old-format
// header of one length octet).
Bytes FirstBody(const char* text) {
  Bytes raw = Decoded(text);
  return Bytes(raw.begin() + 2, raw.begin() + 2 + raw[1]);
}

std::string Framed(Bytes header, const Bytes& body, const Bytes& after = {}) {
  header.insert(header.end(), body.begin(), body.end());
  header.insert(header.end(), after.begin(), after.end());
  return Base64Encode(header);
}

TEST(SafetyNumber, MatchesWorkedExample) {
  EXPECT_EQ(KeySafetyDigits(kAlice).value_or("error"), kAliceDigits);
  EXPECT_EQ(KeySafetyDigits(kBob).value_or("error"), kBobDigits);
  EXPECT_EQ(SafetyNumber(kAlice, kBob).value_or("error"), kNumber);
  EXPECT_EQ(GroupSafetyNumber(kNumber),
            "08083 17866 26370 60417 66857 43046 14212 43505 58065 31529 70129 12613");
}

TEST(SafetyNumber, SameWhicheverSideComputesIt) {
  EXPECT_EQ(SafetyNumber(kBob, kAlice).value_or("error"), kNumber);
  // One key with itself is still 60 digits, its 30 twice.
  EXPECT_EQ(SafetyNumber(kBob, kBob).value_or("error"), std::string(kBobDigits) + kBobDigits);
}

// Only the primary key packet's body counts: how it is framed and what
// follows it (user IDs, signatures, subkeys) do not.
TEST(SafetyNumber, OnlyThePrimaryKeyBodyCounts) {
  const Bytes body = FirstBody(kAlice);
  const uint8_t n = static_cast<uint8_t>(body.size());
  const std::vector<std::string> framings = {
      Framed({0xC6, n}, body),                        // new-format header, nothing after it
      Framed({0x99, 0x00, n}, body),                  // old format, two length octets
      Framed({0x9A, 0x00, 0x00, 0x00, n}, body),      // old format, four length octets
      Framed({0x98, n}, body, {0xB4, 0x01, 'x'}),     // another user ID after it
  };
  for (const auto& key : framings) EXPECT_EQ(KeySafetyDigits(key).value_or("error"), kAliceDigits) << key;

  Bytes changed = body;
  changed.back() ^= 1;  // one bit of the key material
  auto other = KeySafetyDigits(Framed({0x98, n}, changed));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, kAliceDigits);
}

TEST(SafetyNumber, MalformedKeysAreRefused) {
  const Bytes body = FirstBody(kAlice);
  const uint8_t n = static_cast<uint8_t>(body.size());
  struct Case {
    const char* what;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not Base64", "not a key!"},
      {"unpadded Base64", std::string(kAlice).substr(0, 10)},
      {"no packet header", Base64Encode(Bytes{0x00, 0x01, 0x02})},
      {"secret key packet", Framed({0x94, n}, body)},
      {"user ID first", Framed({0xB4, 0x01}, {'x'})},
      {"truncated body", Framed({0x98, static_cast<uint8_t>(n + 1)}, body)},
      {"header cut short", Base64Encode(Bytes{0x99, 0x00})},
      {"partial body length", Framed({0xC6, 0xE5}, body)},
      {"indeterminate length", Framed({0x9B}, body)},
      {"too short for a key", Framed({0x98, 0x05}, Bytes{4, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto digits = KeySafetyDigits(c.key);
    ASSERT_FALSE(digits) << c.what;
    EXPECT_TRUE(digits.error().is(ErrorKind::kDamaged)) << c.what << ": " << digits.error().text();
    // Either side's key being bad is an error, never a number.
    EXPECT_FALSE(SafetyNumber(kAlice, c.key)) << c.what;
    EXPECT_FALSE(SafetyNumber(c.key, kAlice)) << c.what;
  }
}

TEST(SafetyNumber, OfAContactNeedsBothKeys) {
  Peer p;
  p.Name = "Bob";
  EXPECT_TRUE(PeerSafetyNumber(p).error().is(ErrorKind::kNotFound));  // pending: no key of its own
  p.ContactPublicKey = kBob;
  EXPECT_TRUE(PeerSafetyNumber(p).error().is(ErrorKind::kNotFound));  // no identity of ours for it
  p.MyIdentity = KeyPair{kAlice, "", Time{}};
  EXPECT_EQ(PeerSafetyNumber(p).value_or("error"), kNumber);
}

TEST(SafetyNumber, RecordKeepsTheVerifiedNumber) {
  Peer p;
  p.Uid = "u";
  EXPECT_EQ(PeerToJson(p).dump().find("verified_safety_number"), std::string::npos);
  p.VerifiedSafetyNumber = kNumber;
  auto back = UnmarshalPeer(*MarshalPeer(p));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->VerifiedSafetyNumber, kNumber);
}

}  // namespace
}  // namespace vesk::client
