/*
 * Seals data and text with a password and opens them again, inspects the packets of the result,
 * and feeds damaged input to the same functions. Messages built directly with RNP by
 * RnpPasswordMessage show that other layouts open as well, through the library's own reader or
 * through RNP. Failures must come back as error results, with the text checked where it matters.
 * The last tests run the functions on several threads and watch standard error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <rnp/rnp.h>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/pgp/ops.h"
#include "lib/pgp/packet.h"
#include "lib/pgp/rnp.h"
#include "lib/pgp/s2k.h"
#include "lib/pgp/seipd.h"
#include "lib/symcrypt.h"
#include "pgp_test_util.h"

namespace vesk {
namespace {

using pgptest::Body;
using pgptest::Tags;

constexpr const char* kWrongPassword = "openpgp: unable to decrypt message with password: Bad password";

TEST(PgpSym, RoundTrip) {
  Bytes data = ToBytes("stored record \x00\xff with binary octets");
  auto msg = SymEncrypt("correct horse", data);
  ASSERT_TRUE(msg) << msg.error().text();
  auto back = SymDecrypt("correct horse", *msg);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);

  auto wrong = SymDecrypt("battery staple", *msg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), kWrongPassword);
}

TEST(PgpSym, MessageForm) {
  auto msg = SymEncrypt("pw", ToBytes("form"));
  ASSERT_TRUE(msg);
  // Tag 3 is the password-encrypted session key, tag 18 the integrity-protected data. The key
  // packet comes first so that a reader has the key when the data starts.
  EXPECT_EQ(Tags(*msg), (std::vector<uint8_t>{3, 18}));
  Bytes skesk = Body(*msg, 0);
  // v4, AES-256, S2K type 3 with SHA-256, 8-octet salt, coded count 224,
  // then the session key (algorithm octet + 32 octets) encrypted.
  ASSERT_EQ(skesk.size(), 2u + 11u + 33u);
  EXPECT_EQ(Bytes(skesk.begin(), skesk.begin() + 4), (Bytes{4, 9, 3, 8}));
  // The count sits behind version, cipher, S2K type and hash (0 to 3) and the salt (4 to 11).
  // Coded 224 means (16 + 0) << (14 + 6), which is 16777216 octets hashed for each derivation.
  EXPECT_EQ(skesk[12], 224);
  EXPECT_EQ(Body(*msg, 1).at(0), 1);  // SEIPD v1

  auto other = SymEncrypt("pw", ToBytes("form"));
  ASSERT_TRUE(other);
  Bytes otherSkesk = Body(*other, 0);
  ASSERT_EQ(otherSkesk.size(), skesk.size());
  EXPECT_NE(Bytes(skesk.begin() + 4, skesk.begin() + 12), Bytes(otherSkesk.begin() + 4, otherSkesk.begin() + 12))
      << "salt must be random";
}

TEST(PgpSym, EdgePasswordsAndData) {
  std::string longPassword(300, 'p');
  std::string withNul("a\0b", 3);
  for (const std::string& pw : {std::string(), longPassword, withNul, std::string("pässwörd")}) {
    for (const Bytes& data : {Bytes{}, Bytes(70000, 0x5a)}) {
      auto msg = SymEncrypt(pw, data);
      ASSERT_TRUE(msg) << msg.error().text();
      auto back = SymDecrypt(pw, *msg);
      ASSERT_TRUE(back) << pw.size() << ": " << back.error().text();
      EXPECT_EQ(*back, data);
    }
  }
  // A password cut at its NUL, as a C string would be, would derive the same key for both
  // spellings, and the shorter one would then open this message.
  auto msg = SymEncrypt(withNul, ToBytes("x"));
  ASSERT_TRUE(msg);
  EXPECT_FALSE(SymDecrypt("a", *msg)) << "octets after a NUL count";
}

TEST(PgpSym, DamagedData) {
  auto msg = SymEncrypt("pw", ToBytes("integrity protected"));
  ASSERT_TRUE(msg);
  Bytes bad = *msg;
  // The third octet from the end lies in the encrypted SHA-1 hash that closes SEIPD v1 data, so
  // the content stays intact and only the integrity check can notice the flip.
  bad[bad.size() - 3] ^= 0x10;
  // Four ways to fail: a changed hash, a cut inside the first packet (its body alone takes 46
  // octets, see MessageForm), text that is no OpenPGP, and no input.
  for (const Bytes& data : {bad, Bytes(msg->begin(), msg->begin() + 30), ToBytes("plain text"), Bytes{}}) {
    auto r = SymDecrypt("pw", data);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("openpgp: unable to decrypt message with password: ")) << r.error().text();
  }
}

// A password message as RNP writes it by itself.
struct RnpLayout {
  const char* aead = nullptr;         // AEAD mode (v5 packets), or SEIPD v1
  const char* compression = nullptr;  // compression algorithm, or none
  const char* cipher = "AES128";
};
// EXPECT is used throughout because ASSERT returns without a value, which a function returning
// Bytes cannot do; a failed step is recorded and the next still runs. Each password adds a session
// key packet and passes through c_str(), so it must not contain a NUL.
Bytes RnpPasswordMessage(const std::vector<std::string>& passwords, const Bytes& data, const RnpLayout& layout = {}) {
  auto ffi = pgp::NewFfi();
  EXPECT_TRUE(ffi);
  auto input = pgp::InputFromMemory(data.data(), data.size());
  pgp::SecretBytes out;
  auto output = pgp::OutputToBuffer(&out);
  rnp_op_encrypt_t raw = nullptr;
  EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_create(&raw, ffi->get(), input->get(), output->get()), RNP_SUCCESS);
  pgp::EncryptOp op(raw);
  for (const auto& pw : passwords)
    EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_add_password(op.get(), pw.c_str(), "SHA1", 65536, layout.cipher), RNP_SUCCESS);
  EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_set_cipher(op.get(), layout.cipher), RNP_SUCCESS);
  if (layout.aead) {
    EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_set_aead(op.get(), layout.aead), RNP_SUCCESS);
  }
  if (layout.compression) {
    EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_set_compression(op.get(), layout.compression, 6), RNP_SUCCESS);
  }
  EXPECT_EQ(pgp::Rnp().rnp_op_encrypt_execute(op.get()), RNP_SUCCESS);
  // The operation was created on the output, so it is released first; `out` is read only after the
  // output has been released too.
  op.reset();
  output->reset();
  return Bytes(out.begin(), out.end());
}

// Iterated S2K without an encrypted session key (as GnuPG writes them), two
// passwords, and AEAD (v5 packets, which go to RNP unchanged).
TEST(PgpSym, OpensOtherLayouts) {
  auto encrypt = [](std::vector<std::string> passwords, const char* aead) {
    return RnpPasswordMessage(passwords, ToBytes("other layout"), {.aead = aead});
  };
  Bytes single = encrypt({"one"}, nullptr);
  EXPECT_EQ(Body(single, 0).size(), 2u + 11u) << "no encrypted session key";
  // Two passwords derive different keys, so neither can serve as the session key; each packet has
  // to carry that key in encrypted form.
  Bytes twice = encrypt({"one", "two"}, nullptr);
  Bytes aead = encrypt({"one"}, "OCB");
  EXPECT_EQ(Body(aead, 0).at(0), 5);
  for (const Bytes* msg : {&single, &twice, &aead}) {
    auto back = SymDecrypt("one", *msg);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(ToString(*back), "other layout");
    // For `single` the derived key is used directly, so nothing in the key packet reveals a wrong
    // password; the failure must come from the data.
    auto wrong = SymDecrypt("three", *msg);
    EXPECT_FALSE(wrong);
  }
  auto second = SymDecrypt("two", twice);
  ASSERT_TRUE(second) << second.error().text();

  // Each password packet costs a derivation sized by the sender: a few are
  // tried, more are refused before any is.
  auto four = SymDecrypt("one", encrypt({"a", "b", "c", "one"}, nullptr));
  // The fitting password was added last, so packets for other passwords must not end the search.
  ASSERT_TRUE(four) << four.error().text();
  auto five = SymDecrypt("one", encrypt({"a", "b", "c", "d", "one"}, nullptr));
  ASSERT_FALSE(five);
  EXPECT_TRUE(five.error().text().ends_with("too many password-encrypted session keys")) << five.error().text();
}

// The usual form (SEIPD v1, AES, one literal data packet) is opened without
// RNP; everything around it (compressed contents, other ciphers, partial
// lengths of a long stream) must still open, and damage must still fail.
TEST(PgpSym, OwnReaderAndRnpFallback) {
  Bytes longData(200000, 0);
  // The i / 251 term breaks the 256-octet cycle of i * 7: octet 0 is 0 but octet 256 is 1 (1792 +
  // 1, modulo 256), so a chunk displaced by 256 octets would show up in the comparison.
  for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Case {
    const char* name;
    RnpLayout layout;
    Bytes data;
    bool ownReader;  // opened without RNP
  } cases[] = {
      {"plain AES-128", {}, ToBytes("plain"), true},
      {"plain AES-256", {.cipher = "AES256"}, ToBytes("plain"), true},
      {"long, partial lengths", {.cipher = "AES256"}, longData, true},
      {"ZLIB", {.compression = "ZLIB"}, longData, false},
      {"ZIP", {.compression = "ZIP"}, ToBytes("zip"), false},
      {"BZip2", {.compression = "BZip2"}, ToBytes("bzip2"), false},
      {"Camellia", {.cipher = "CAMELLIA256"}, ToBytes("camellia"), false},
      {"empty", {}, Bytes{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = RnpPasswordMessage({"pw"}, c.data, c.layout);
    {
      // Which reader takes it: RNP's session key packet has no encrypted
      // key, so the key is the S2K's output.
      auto head = pgp::ReadMessageHead(msg.data(), msg.size());
      ASSERT_TRUE(head);
      const pgp::PacketView& skesk = head->sessionKeys.at(0);
      pgp::S2k s2k;
      ASSERT_TRUE(pgp::ParseS2k(skesk.body + 2, skesk.bodyLen - 2, s2k));
      pgp::SecretBytes key(pgp::CipherKeySize(skesk.body[1]));
      ASSERT_TRUE(pgp::DeriveKey(s2k, "pw", key.data(), key.size()));
      auto own = pgp::OpenSimpleSeipd(skesk.body[1], key, msg.data() + head->dataOffset, msg.size() - head->dataOffset);
      // The result has two layers: an error means the data failed, while success with an empty
      // optional leaves the layout to RNP. Compressed and Camellia messages take the second way
      // and must not count as errors.
      ASSERT_TRUE(own) << own.error().text();
      EXPECT_EQ(own->has_value(), c.ownReader);
    }
    auto back = SymDecrypt("pw", msg);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.data);
    EXPECT_EQ(SymDecrypt("wrong", msg).error().text(), kWrongPassword);
    // The encrypted data ends in a 22-octet integrity packet (2 header octets, 20 hash octets).
    // The last octet hits the hash, the 25th from the end lies just before that packet, and the
    // third position falls past the middle.
    for (size_t at : {msg.size() - 1, msg.size() - 25, msg.size() / 2 + 10}) {
      Bytes bad = msg;
      bad[at] ^= 0x01;
      EXPECT_FALSE(SymDecrypt("pw", bad)) << "flipped octet " << at;
    }
    EXPECT_FALSE(SymDecrypt("pw", Bytes(msg.begin(), msg.end() - 1))) << "truncated";
  }
}

TEST(PgpSym, ArmoredText) {
  std::string json = R"({"nickname":"me","uuid":"x"})";
  auto armored = SymEncryptArmoredText("pw", json);
  ASSERT_TRUE(armored) << armored.error().text();
  EXPECT_TRUE(armored->starts_with("-----BEGIN PGP MESSAGE-----")) << *armored;
  EXPECT_NE(armored->find("\nVersion: "), std::string::npos);
  EXPECT_NE(armored->find("\nComment: "), std::string::npos);
  EXPECT_NE(armored->find("-----END PGP MESSAGE-----"), std::string::npos);
  auto back = SymDecryptArmoredText("pw", *armored);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, json);
  auto wrong = SymDecryptArmoredText("pW", *armored);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), kWrongPassword);

  // Line ends travel as CR LF and come back as LF; binary messages open too.
  auto lines = SymEncryptArmoredText("pw", "a\nb\r\nc\n");
  ASSERT_TRUE(lines);
  auto linesBack = SymDecryptArmoredText("pw", *lines);
  ASSERT_TRUE(linesBack);
  // The CR LF already in the input loses its CR too, so text containing one does not return octet
  // for octet.
  EXPECT_EQ(*linesBack, "a\nb\nc\n");
  auto binary = SymEncrypt("pw", ToBytes("binary form"));
  ASSERT_TRUE(binary);
  auto binaryBack = SymDecryptArmoredText("pw", ToString(*binary));
  ASSERT_TRUE(binaryBack);
  EXPECT_EQ(*binaryBack, "binary form");
}

TEST(PgpSym, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop changes it while threads run; `failures` is shared
    // by reference and therefore atomic.
    threads.emplace_back([&, t] {
      Bytes data = ToBytes("thread " + std::to_string(t));
      auto msg = SymEncrypt("pw" + std::to_string(t), data);
      auto back = msg ? SymDecrypt("pw" + std::to_string(t), *msg) : Result<Bytes>{};
      if (!msg || !back || *back != data) ++failures;
    });
  }
  // Joining comes before the count is read, and destroying a thread that is still joinable would
  // end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// The failures that happen in normal use (wrong password, wrong key, wrong
// signer, data or keys that are not OpenPGP at all) leave standard error
// alone, although RNP writes diagnostics there on its own failure paths.
TEST(PgpSym, NothingOnStandardError) {
  auto alice = NewKeyPair(), bob = NewKeyPair();
  ASSERT_TRUE(alice && bob);
  auto sealed = AsymEncryptAndSign(bob->Public, alice->Private, ToBytes("x"));
  auto locked = SymEncrypt("pw", ToBytes("x"));
  ASSERT_TRUE(sealed && locked);

  std::string err = pgptest::CaptureStderr([&] {
    EXPECT_FALSE(SymDecrypt("wrong", *locked));
    EXPECT_FALSE(SymDecrypt("pw", ToBytes("\x8c\x0d\x04\x09\x03\x08garbage-garbage")));
    EXPECT_FALSE(SymDecrypt("pw", ToBytes("not a message at all")));
    EXPECT_FALSE(SymDecryptArmoredText("pw", "not armored"));
    // The message is for bob, so alice's key does not fit. Below, bob's key meets garbage, a
    // password message, a check against the wrong signer, and a signature that is none.
    EXPECT_FALSE(AsymDecrypt(alice->Private, sealed->Data));
    EXPECT_FALSE(AsymDecrypt(bob->Private, ToBytes("not a message")));
    EXPECT_FALSE(AsymDecrypt(bob->Private, *locked));
    EXPECT_FALSE(AsymDecryptAndCheck(bob->Private, bob->Public, sealed->Data, sealed->Signature));
    EXPECT_FALSE(AsymDecryptAndCheck(bob->Private, alice->Public, sealed->Data, ToBytes("no signature")));
    EXPECT_FALSE(AsymEncryptAndSign(Base64Encode(std::string("no key")), alice->Private, ToBytes("x")));
    EXPECT_FALSE(AsymEncryptAndSign(bob->Public, bob->Public, ToBytes("x")));
  });
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vesk
