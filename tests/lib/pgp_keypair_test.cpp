/*
 * Checks freshly made key pairs without any outside tool, by decoding their Base64 text and
 * comparing packet tags and single octets with fixed values. Further tests turn the private text
 * into a key object, pin the error texts for bad input and take a pair through JSON and back. The
 * tests share no state, and each makes the pairs it needs.
 */
#include <gtest/gtest.h>

#include "lib/keypair.h"
#include "lib/util/time.h"
#include "pgp_test_util.h"

namespace vesk {
namespace {

using pgptest::Body;
using pgptest::FromBase64;
using pgptest::Tags;

TEST(PgpKeyPair, TextFormAndPacketLayout) {
  // The clock is read on both sides of the call, so Generated must fall between the two readings,
  // ends included.
  int64_t before = Time::Now().unix;
  auto kp = NewKeyPair();
  ASSERT_TRUE(kp) << kp.error().text();
  int64_t after = Time::Now().unix;
  EXPECT_GE(kp->Generated.unix, before);
  EXPECT_LE(kp->Generated.unix, after);

  // Padded standard Base64 on one line, of the binary (unarmored) keys.
  for (const std::string* text : {&kp->Public, &kp->Private}) {
    // The search also bars "-" and "_", which belong to the URL-safe alphabet.
    EXPECT_EQ(text->find_first_of("\r\n -_"), std::string::npos);
    EXPECT_EQ(text->size() % 4, 0u);
  }
  Bytes pub = FromBase64(kp->Public), priv = FromBase64(kp->Private);
  // Transferable keys: key, user ID, certification, subkey, binding.
  EXPECT_EQ(Tags(pub), (std::vector<uint8_t>{6, 13, 2, 14, 2}));
  // Same order as the public form, with the secret tags 5 and 7 in place of 6 and 14.
  EXPECT_EQ(Tags(priv), (std::vector<uint8_t>{5, 13, 2, 7, 2}));
  EXPECT_EQ(ToString(Body(pub, 1)), "name <mail>");

  Bytes primary = Body(pub, 0);
  ASSERT_GE(primary.size(), 6u);
  EXPECT_EQ(primary[0], 4);   // v4
  EXPECT_EQ(primary[5], 22);  // EdDSA
  // The time is big-endian in octets 1 to 4: 65 53 F1 00 gives 1700000000.
  uint32_t created = uint32_t(primary[1]) << 24 | uint32_t(primary[2]) << 16 | uint32_t(primary[3]) << 8 | primary[4];
  // The key's own time may lie one second before Generated, as the clock can tick between the two,
  // but never after it.
  EXPECT_GE(int64_t(created), kp->Generated.unix - 1);
  EXPECT_LE(int64_t(created), kp->Generated.unix);

  Bytes sub = Body(pub, 3);
  ASSERT_GE(sub.size(), 10u);
  EXPECT_EQ(sub[5], 18);  // ECDH
  // KDF parameters close the packet: length 3, version 1, SHA-512, AES-256.
  EXPECT_EQ(Bytes(sub.end() - 4, sub.end()), (Bytes{3, 1, 10, 9}));

  // Signatures: v4, positive certification / subkey binding, EdDSA, SHA-256.
  Bytes cert = Body(pub, 2), binding = Body(pub, 4);
  EXPECT_EQ(Bytes(cert.begin(), cert.begin() + 4), (Bytes{4, 0x13, 22, 8}));
  EXPECT_EQ(Bytes(binding.begin(), binding.begin() + 4), (Bytes{4, 0x18, 22, 8}));

  // The secret packets carry unencrypted material (S2K usage 0 after the public part).
  Bytes secPrimary = Body(priv, 0);
  // Strictly longer, because the octet just past the public part is read below.
  ASSERT_GT(secPrimary.size(), primary.size());
  EXPECT_EQ(Bytes(secPrimary.begin(), secPrimary.begin() + primary.size()), primary);
  EXPECT_EQ(secPrimary[primary.size()], 0);
}

TEST(PgpKeyPair, EveryPairIsFresh) {
  auto a = NewKeyPair(), b = NewKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Public, b->Public);
  EXPECT_NE(a->Private, b->Private);
}

TEST(PgpKeyPair, CryptoKeyObject) {
  auto kp = NewKeyPair();
  ASSERT_TRUE(kp);
  auto key = kp->GetCryptoKeyObject();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE((*key)->IsPrivate());
  EXPECT_EQ((*key)->Fingerprint().size(), 40u);

  // Both decoded temporaries live until the end of the full expression, so the pointer stays valid
  // during Parse.
  auto pubOnly = CryptoKey::Parse(FromBase64(kp->Public).data(), FromBase64(kp->Public).size());
  ASSERT_TRUE(pubOnly);
  EXPECT_FALSE((*pubOnly)->IsPrivate());
  // The fingerprint covers only the public part, so both halves agree.
  EXPECT_EQ((*pubOnly)->Fingerprint(), (*key)->Fingerprint());
}

TEST(PgpKeyPair, CryptoKeyObjectErrors) {
  // An empty string is valid Base64 for no octets, so that case passes decoding and fails at the
  // key step.
  struct Case {
    std::string priv;
    std::string text;  // exact, or prefix when ending in "*"
  } cases[] = {
      {"****", "failed to decode private key: illegal base64 data at input byte 0"},
      {"", "create key from binary failed: not an OpenPGP key"},
      {Base64Encode(std::string("not an OpenPGP key")), "create key from binary failed: not an OpenPGP key"},
      // A key packet that breaks off.
      {Base64Encode(std::string("\xc6\x33\x04", 3)), "create key from binary failed: *"},
  };
  for (const auto& c : cases) {
    KeyPair kp;
    kp.Private = c.priv;
    auto key = kp.GetCryptoKeyObject();
    ASSERT_FALSE(key) << c.priv;
    if (c.text.ends_with('*'))
      EXPECT_TRUE(key.error().text().starts_with(c.text.substr(0, c.text.size() - 1))) << key.error().text();
    else
      EXPECT_EQ(key.error().text(), c.text);
  }
}

TEST(PgpKeyPair, Json) {
  KeyPair kp;
  // 120000000 nanoseconds print as .12, without trailing zeros. The empty keys are left out of the
  // JSON altogether.
  kp.Generated = Time{1700000000, 120000000, 0};
  EXPECT_EQ(KeyPairToJson(kp).dump(), R"({"generated":"2023-11-14T22:13:20.12Z"})");
  kp.Public = "UFVC";
  kp.Private = "UFJJVg==";
  std::string text = KeyPairToJson(kp).dump();
  EXPECT_EQ(text, R"({"public":"UFVC","private":"UFJJVg==","generated":"2023-11-14T22:13:20.12Z"})");

  auto back = KeyPairFromJson(Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Public, kp.Public);
  EXPECT_EQ(back->Private, kp.Private);
  EXPECT_EQ(back->Generated, kp.Generated);

  // A real clock reading tests that the whole fraction of a second survives the text form.
  auto fresh = NewKeyPair();
  ASSERT_TRUE(fresh);
  auto again = KeyPairFromJson(Json::parse(KeyPairToJson(*fresh).dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public, fresh->Public);
  EXPECT_EQ(again->Private, fresh->Private);
  EXPECT_EQ(again->Generated, fresh->Generated);

  // A wrong field type, an unreadable time and a non-object must each be reported as an error.
  EXPECT_FALSE(KeyPairFromJson(Json::parse(R"({"public":5})")));
  EXPECT_FALSE(KeyPairFromJson(Json::parse(R"({"generated":"yesterday"})")));
  EXPECT_FALSE(KeyPairFromJson(Json::parse("[]")));
}

}  // namespace
}  // namespace vesk
