/*
 * Runs public-key encryption with detached signatures end to end on freshly made keys. Most tests
 * seal a text for one key pair, signed by another, then open it and compare the result, or break
 * one input and compare the error text. RNP is called directly to make locked and expired keys and
 * to look up key IDs, while the packet helpers show the form of what was written. Two key pairs
 * are shared by the whole suite and are only read, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <thread>

#include <rnp/rnp.h>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/pgp/keygen.h"
#include "lib/pgp/rnp.h"
#include "pgp_test_util.h"

namespace vesk {
namespace {

using pgptest::Body;
using pgptest::ExportKey;
using pgptest::FromBase64;
using pgptest::Tags;

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty pair is
// returned, which makes the calling test fail further on.
KeyPair MakeKeyPair() {
  auto kp = NewKeyPair();
  EXPECT_TRUE(kp) << kp.error().text();
  return kp ? *kp : KeyPair{};
}

// A key pair whose secret keys are protected by a passphrase.
KeyPair ProtectedKeyPair() {
  // Primary key and subkey each carry their own protection, so both are locked before the export.
  // The null and zero arguments leave cipher, mode, hash and iterations to RNP's defaults. Only
  // Private is replaced; Public stays as generated.
  KeyPair kp = MakeKeyPair();
  auto key = kp.GetCryptoKeyObject();
  EXPECT_TRUE(key);
  rnp_key_handle_t primary = (*key)->handle(), sub = nullptr;
  EXPECT_EQ(pgp::Rnp().rnp_key_protect(primary, "passphrase", nullptr, nullptr, nullptr, 0), RNP_SUCCESS);
  EXPECT_EQ(pgp::Rnp().rnp_key_get_subkey_at(primary, 0, &sub), RNP_SUCCESS);
  EXPECT_EQ(pgp::Rnp().rnp_key_protect(sub, "passphrase", nullptr, nullptr, nullptr, 0), RNP_SUCCESS);
  // The subkey handle belongs to the caller and must be destroyed here, while the primary handle
  // is borrowed from the key object and must not be.
  pgp::Rnp().rnp_key_handle_destroy(sub);
  kp.Private = ExportKey(**key, RNP_KEY_EXPORT_SECRET);
  return kp;
}

// A key pair made in 2001 that expired an hour later.
KeyPair ExpiredKeyPair() {
  // 1000000000 is 9 September 2001, 01:46:40 UTC. The expiration set below counts from creation,
  // not from now, so 3600 ends the key at 02:46:40 that day.
  auto secret = pgp::BuildSecretKey("name <mail>", 1000000000);
  EXPECT_TRUE(secret);
  auto key = CryptoKey::Parse(secret->data(), secret->size());
  EXPECT_TRUE(key);
  EXPECT_EQ(pgp::Rnp().rnp_key_set_expiration((*key)->handle(), 3600), RNP_SUCCESS);
  KeyPair kp;
  kp.Public = ExportKey(**key, RNP_KEY_EXPORT_PUBLIC);
  kp.Private = ExportKey(**key, RNP_KEY_EXPORT_SECRET);
  return kp;
}

// The pairs are made once per suite rather than per test, which spares repeated key generation. A
// test that needs a changed key must make its own, as the locked and expired ones are.
class PgpAsym : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new KeyPair(MakeKeyPair());
    bob_ = new KeyPair(MakeKeyPair());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static KeyPair* alice_;
  static KeyPair* bob_;
};
KeyPair* PgpAsym::alice_ = nullptr;
KeyPair* PgpAsym::bob_ = nullptr;

TEST_F(PgpAsym, KeyPairTalksToItself) {
  Bytes text = ToBytes("hello, me");
  auto m = AsymEncryptAndSign(alice_->Public, alice_->Private, text);
  ASSERT_TRUE(m) << m.error().text();
  auto back = AsymDecryptAndCheck(alice_->Private, alice_->Public, m->Data, m->Signature);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, text);
}

TEST_F(PgpAsym, BetweenTwoKeyPairs) {
  Bytes text(1000);
  // 7 is odd, so i * 7 runs through all 256 octet values. Zeros, CR and LF are among them, and any
  // handling as text or as a C string would show.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7);
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, text);
  ASSERT_TRUE(m) << m.error().text();
  auto back = AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, m->Signature);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, text);
  auto plain = AsymDecrypt(bob_->Private, m->Data);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, text);
  // Alice cannot open what went to Bob.
  EXPECT_FALSE(AsymDecrypt(alice_->Private, m->Data));
}

TEST_F(PgpAsym, MessageForm) {
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("form"));
  ASSERT_TRUE(m);
  // PKESK v3 to the ECDH subkey, then SEIPD v1; nothing else.
  EXPECT_EQ(Tags(m->Data), (std::vector<uint8_t>{1, 18}));
  Bytes pkesk = Body(m->Data, 0);
  // A version 3 body starts with the version in octet 0, the recipient's key ID in octets 1 to 8
  // and the algorithm in octet 9, hence at least 10 octets.
  ASSERT_GE(pkesk.size(), 10u);
  EXPECT_EQ(pkesk[0], 3);
  EXPECT_EQ(pkesk[9], 18);
  auto bobKey = CryptoKey::Parse(FromBase64(bob_->Public).data(), FromBase64(bob_->Public).size());
  ASSERT_TRUE(bobKey);
  rnp_key_handle_t sub = nullptr;
  ASSERT_EQ(pgp::Rnp().rnp_key_get_subkey_at((*bobKey)->handle(), 0, &sub), RNP_SUCCESS);
  pgp::RnpString subId;
  ASSERT_EQ(pgp::Rnp().rnp_key_get_keyid(sub, &subId.p), RNP_SUCCESS);
  pgp::Rnp().rnp_key_handle_destroy(sub);
  // RNP gives the ID as upper-case hex, so it is lowered to match HexEncode. Comparing with the
  // subkey's ID shows that the message is addressed to the subkey and not to the primary key.
  EXPECT_EQ(HexEncode(Bytes(pkesk.begin() + 1, pkesk.begin() + 9)), [&] {
    std::string s = subId.str();
    for (char& c : s) c = static_cast<char>(std::tolower(c));
    return s;
  }());
  EXPECT_EQ(Body(m->Data, 1).at(0), 1);

  // One v4 signature packet: binary document, EdDSA, SHA-512, with a creation time.
  EXPECT_EQ(Tags(m->Signature), (std::vector<uint8_t>{2}));
  Bytes sig = Body(m->Signature, 0);
  EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 4), (Bytes{4, 0x00, 22, 10}));
}

TEST_F(PgpAsym, PrivateKeyAsRecipient) {
  // Bob's secret key block stands where a public key is expected; encryption must use just its
  // public half.
  auto m = AsymEncryptAndSign(bob_->Private, alice_->Private, ToBytes("to the public part"));
  ASSERT_TRUE(m) << m.error().text();
  auto back = AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, m->Signature);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(ToString(*back), "to the public part");
  // A private key also serves to check a signature.
  EXPECT_TRUE(AsymDecryptAndCheck(bob_->Private, alice_->Private, m->Data, m->Signature));
}

TEST_F(PgpAsym, EmptyData) {
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, Bytes{});
  ASSERT_TRUE(m) << m.error().text();
  auto back = AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, m->Signature);
  ASSERT_TRUE(back) << back.error().text();
  // An empty text is a valid result, so success is judged by the Result and not by the size of the
  // data.
  EXPECT_TRUE(back->empty());
}

TEST_F(PgpAsym, SignatureMustHold) {
  // The same text is expected for a wrong key, a signature over other data, an empty one and
  // garbage, so a caller cannot tell these apart. Decryption works in each of these cases, which
  // the plain AsymDecrypt at the end confirms.
  const char* kBadSig = "Message decryption and sign failed: openpgp: unable to check message signature";
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("signed by alice"));
  ASSERT_TRUE(m);
  // Checked with another key.
  auto r = AsymDecryptAndCheck(bob_->Private, bob_->Public, m->Data, m->Signature);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kBadSig);
  // A signature over other octets.
  auto other = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("something else"));
  ASSERT_TRUE(other);
  r = AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, other->Signature);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kBadSig);
  // No signature, or garbage.
  for (const Bytes& sig : {Bytes{}, ToBytes("garbage")}) {
    r = AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kBadSig);
  }
  // Without the check the ciphertext opens.
  auto plain = AsymDecrypt(bob_->Private, m->Data);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ToString(*plain), "signed by alice");
}

// Expected text: exact, or a prefix when it ends in "*".
void ExpectText(const Error& e, const std::string& want) {
  // The star is cut off before comparing: "unable to unlock key: *" accepts any text after "key:
  // ". It is used where the rest of the message is a detail not fixed here.
  if (want.ends_with('*'))
    EXPECT_TRUE(e.text().starts_with(want.substr(0, want.size() - 1))) << e.text() << "\n wanted " << want;
  else
    EXPECT_EQ(e.text(), want);
}

TEST_F(PgpAsym, EncryptAndSignErrors) {
  // Valid Base64 around something that is no key, so decoding succeeds and the failure comes from
  // the key parser.
  static const std::string kNoKey = Base64Encode(std::string("no key here"));
  KeyPair locked = ProtectedKeyPair();
  KeyPair expired = ExpiredKeyPair();
  // Each row spoils one argument and leaves the other good, so the text names the step that
  // refused it. "abc" has only valid characters but is an unfinished group of four, and the error
  // gives the offset where that group starts, 0. A public key given as the private one reads like
  // an unparsable key.
  struct Case {
    std::string pub, priv, text;
  } cases[] = {
      {"%%%", alice_->Private, "Message encryption and sign b64 failed: illegal base64 data at input byte 0"},
      {bob_->Public, "abc", "Message encryption and sign b64 failed: illegal base64 data at input byte 0"},
      {kNoKey, alice_->Private, "Message encryption failed: openpgp: unable to parse public key: *"},
      {expired.Public, alice_->Private,
       "Message encryption failed: openpgp: unable to create new keyring: key is not valid"},
      {bob_->Public, kNoKey, "Message encryption failed: openpgp: unable to parse private key"},
      {bob_->Public, alice_->Public, "Message encryption failed: openpgp: unable to parse private key"},
      {bob_->Public, locked.Private, "Message encryption failed: openpgp: unable to unlock key"},
      {bob_->Public, expired.Private, "Message encryption failed: openpgp: unable to create private keyring"},
  };
  for (const auto& c : cases) {
    auto r = AsymEncryptAndSign(c.pub, c.priv, ToBytes("x"));
    ASSERT_FALSE(r) << c.text;
    ExpectText(r.error(), c.text);
  }
}

TEST_F(PgpAsym, DecryptErrors) {
  static const std::string kNoKey = Base64Encode(std::string("no key here"));
  KeyPair locked = ProtectedKeyPair();
  KeyPair expired = ExpiredKeyPair();
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("x"));
  ASSERT_TRUE(m);
  // These texts differ from those of AsymDecryptAndCheck: several carry a detail after the colon,
  // and a public key in place of the private one is reported as "no secret key". The last two rows
  // show that garbage and a message for somebody else fail at the same step.
  struct Case {
    std::string priv;
    Bytes data;
    std::string text;
  } cases[] = {
      {"a", m->Data, "Message decryption b64 failed: illegal base64 data at input byte 0"},
      {kNoKey, m->Data, "Message decryption failed: openpgp: unable to parse the private key: *"},
      {bob_->Public, m->Data, "Message decryption failed: openpgp: unable to parse the private key: no secret key"},
      {locked.Private, m->Data, "Message decryption failed: openpgp: unable to unlock key: *"},
      {expired.Private, m->Data,
       "Message decryption failed: openpgp: unable to create the private key ring: key is not valid"},
      {bob_->Private, ToBytes("not a message"), "Message decryption failed: openpgp: unable to decrypt message: *"},
      {alice_->Private, m->Data, "Message decryption failed: openpgp: unable to decrypt message: *"},
  };
  for (const auto& c : cases) {
    auto r = AsymDecrypt(c.priv, c.data);
    ASSERT_FALSE(r) << c.text;
    ExpectText(r.error(), c.text);
  }
}

TEST_F(PgpAsym, DecryptAndCheckErrors) {
  static const std::string kNoKey = Base64Encode(std::string("no key here"));
  KeyPair locked = ProtectedKeyPair();
  KeyPair expired = ExpiredKeyPair();
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("x"));
  ASSERT_TRUE(m);
  // The signature passed below is the genuine one in all rows, so only the row's own fields can
  // cause the failure. In "Zm9v!" the first four characters form a complete group and the "!"
  // after them is refused at offset 4. No text ends in a star except the public key parse error,
  // so the others must match exactly.
  struct Case {
    std::string priv, pub;
    Bytes data;
    std::string text;
  } cases[] = {
      {"=", alice_->Public, m->Data, "Message decryption and sign b64 failed: illegal base64 data at input byte 0"},
      {bob_->Private, "Zm9v!", m->Data, "Message decryption and sign b64 failed: illegal base64 data at input byte 4"},
      {bob_->Private, kNoKey, m->Data, "Message decryption and sign failed: openpgp: unable to parse public key: *"},
      {bob_->Private, expired.Public, m->Data,
       "Message decryption and sign failed: openpgp: unable to create new keyring: key is not valid"},
      {kNoKey, alice_->Public, m->Data, "Message decryption and sign failed: openpgp: unable to parse private key"},
      {locked.Private, alice_->Public, m->Data, "Message decryption and sign failed: openpgp: unable to unlock key"},
      {expired.Private, alice_->Public, m->Data,
       "Message decryption and sign failed: openpgp: unable to create private keyring"},
      {bob_->Private, alice_->Public, ToBytes("not a message"),
       "Message decryption and sign failed: openpgp: unable to decrypt message"},
  };
  for (const auto& c : cases) {
    auto r = AsymDecryptAndCheck(c.priv, c.pub, c.data, m->Signature);
    ASSERT_FALSE(r) << c.text;
    ExpectText(r.error(), c.text);
  }
}

TEST_F(PgpAsym, TamperedCiphertextFails) {
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, ToBytes("integrity protected"));
  ASSERT_TRUE(m);
  Bytes bad = m->Data;
  // A version 1 SEIPD packet ends with an encrypted 20-octet SHA-1 of the content, and the fifth
  // octet from the end lies within it. The flip leaves the text itself intact, so only the
  // integrity check can notice it.
  bad[bad.size() - 5] ^= 1;
  EXPECT_FALSE(AsymDecrypt(bob_->Private, bad));
}

TEST_F(PgpAsym, ManyThreadsAtOnce) {
  // Key generation runs beside encryption and decryption, 20 rounds in all, to show up state
  // shared between calls.
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::thread> threads;
  // The workers only count failures, since an ASSERT inside the lambda would end that lambda and
  // not the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Bytes text = ToBytes("thread " + std::to_string(t) + " round " + std::to_string(i));
        auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, text);
        // When sealing failed, the empty Result merely fills the other branch; the check below
        // stops at !m and does not look at it.
        auto back = m ? AsymDecryptAndCheck(bob_->Private, alice_->Public, m->Data, m->Signature) : Result<Bytes>{};
        if (!m || !back || *back != text) ++failures;
        if (!NewKeyPair()) ++failures;
      }
    });
  }
  // All threads must be joined before the count is read and before the locals they capture by
  // reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vesk
