// Interoperability with independent OpenPGP implementations: GnuPG (gpg) and
// Sequoia (sq), each in a throwaway home. A test is skipped only when its
// tool is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/symcrypt.h"
#include "pgp_test_util.h"

namespace vesk {
namespace {

using pgptest::FromBase64;
using pgptest::HaveTool;
using pgptest::ReadFile;
using pgptest::RunResult;
using pgptest::RunWithTerminal;
using pgptest::TempDir;
using pgptest::WriteFile;

// The skip returns from the enclosing function, so the macro belongs directly in a test body; in a
// helper it would leave only that helper. The name must be a string literal because it is joined
// to the message by literal concatenation.
#define REQUIRE_TOOL(name) \
  if (!HaveTool(name)) GTEST_SKIP() << name " is not installed"

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when one line of text holds both parts.
bool HasLine(const std::string& text, const std::string& a, const std::string& b) {
  // The parts may stand in either order on the line. Requiring one line ties a value to its label,
  // where two separate searches could match unrelated places in a long dump.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (Has(line, a) && Has(line, b)) return true;
  return false;
}

// Drops a CR only when an LF follows at once, so "a\r\nb\r" becomes "a\nb\r". It lets text-mode
// output, whose line ends may come back as CR LF, be compared with the LF original.
std::string Normalized(std::string s) {  // CR LF -> LF
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  return out;
}

// GnuPG in its own home; its agent is stopped at the end.
class Gpg {
 public:
  // The destructor body runs before dir_ is destroyed, so the home still exists when gpgconf looks
  // there for the agent to stop.
  ~Gpg() { pgptest::Run("gpgconf --homedir " + dir_.path() + " --kill all"); }
  RunResult operator()(const std::string& args) const {
    // Loopback pinentry lets --passphrase work without a dialog, and the trust model lets gpg
    // encrypt to a freshly imported key that nobody has certified. The arguments are one command
    // string, so a value with a blank needs its own quotes, as in 'pass word'.
    return pgptest::Run("gpg --homedir " + dir_.path() +
               " --batch --yes --no-tty --pinentry-mode loopback --trust-model always " + args);
  }
  std::string File(const std::string& name) const { return dir_ / name; }
  // Writes a key pair half to a file and imports it.
  void Import(const std::string& keyText, const std::string& name) const {
    WriteFile(File(name), FromBase64(keyText));
    // The name doubles as the file name in the home, so two keys imported in one test need
    // different names if either file is read again later.
    auto r = (*this)("--import " + File(name));
    // A fatal assertion ends only the function it stands in, so after a failed import the calling
    // test is marked failed but carries on.
    ASSERT_EQ(r.status, 0) << r.out;
  }

 private:
  TempDir dir_;
};

// Sequoia's sq is stateless; its home is a throwaway folder all the same.
class Sq {
 public:
  // Kept apart from operator() so that RunWithTerminal can be given the very same command when sq
  // has to ask for a password.
  std::string Cmd(const std::string& args) const { return "SEQUOIA_HOME=" + dir_.path() + " sq " + args; }
  RunResult operator()(const std::string& args) const { return pgptest::Run(Cmd(args)); }
  std::string File(const std::string& name) const { return dir_ / name; }
  // Returns the path, so that a call can be placed straight into a command line.
  std::string Write(const std::string& name, const Bytes& data) const {
    WriteFile(File(name), data);
    return File(name);
  }

 private:
  TempDir dir_;
};

std::string Fingerprint(const std::string& keyText) {
  Bytes bin = FromBase64(keyText);
  auto key = CryptoKey::Parse(bin.data(), bin.size());
  // An EXPECT, since fatal assertions need a function returning void. A key that does not parse
  // fails the test and yields an empty string instead of a dereferenced error.
  EXPECT_TRUE(key);
  return key ? (*key)->Fingerprint() : "";
}

// Both pairs are made once for the whole suite and shared by the tests, which only read them. What
// a test changes lives in its own tool home or temporary folder, so the tests do not depend on
// their order.
class PgpInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new KeyPair(*NewKeyPair());
    bob_ = new KeyPair(*NewKeyPair());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static KeyPair* alice_;
  static KeyPair* bob_;
};
KeyPair* PgpInterop::alice_ = nullptr;
KeyPair* PgpInterop::bob_ = nullptr;

TEST_F(PgpInterop, GpgImportsOurKeys) {
  REQUIRE_TOOL("gpg");
  Gpg gpg;
  // The halves go to separate files because pub.pgp is read again below, as packets rather than
  // through the keyring.
  gpg.Import(alice_->Public, "pub.pgp");
  gpg.Import(alice_->Private, "sec.pgp");
  auto list = gpg("--with-colons --fixed-list-mode --list-secret-keys");
  ASSERT_EQ(list.status, 0) << list.out;
  // sec/ssb records: field 4 algorithm, field 7 expiry (empty), field 17 curve.
  std::istringstream lines(list.out);
  std::string line;
  int sec = 0, ssb = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splitting gives zero-based indexes, so field 4 of a record is f[3]. An empty field in the
    // middle is kept as "", which the expiry check relies on.
    for (std::string x; std::getline(ss, x, ':');) f.push_back(x);
    // Shorter records are passed over, and the check keeps f[16] in range. A sec or ssb record
    // dropped here would still show, as its count below would be 0 instead of 1.
    if (f.size() < 17) continue;
    if (f[0] == "sec") {
      ++sec;
      EXPECT_EQ(f[3], "22");
      EXPECT_EQ(f[6], "");
      EXPECT_EQ(f[16], "ed25519");
      // Upper-case letters in this field sum up what the whole key can do, lower-case ones what
      // the record's own key can do. Hence S and C for the primary key here, but e for the subkey.
      EXPECT_TRUE(Has(f[11], "S") && Has(f[11], "C")) << line;
    } else if (f[0] == "ssb") {
      ++ssb;
      EXPECT_EQ(f[3], "18");
      EXPECT_EQ(f[6], "");
      EXPECT_EQ(f[16], "cv25519");
      EXPECT_TRUE(Has(f[11], "e")) << line;
    }
  }
  EXPECT_EQ(sec, 1) << list.out;
  EXPECT_EQ(ssb, 1) << list.out;
  auto uid = gpg("--list-keys");
  EXPECT_TRUE(Has(uid.out, "name <mail>")) << uid.out;

  auto packets = gpg("--list-packets " + gpg.File("pub.pgp"));
  ASSERT_EQ(packets.status, 0) << packets.out;
  // Each string may match anywhere in the dump, so the comma or blank after a number keeps it from
  // matching the start of a longer one. In the preference lists the number directly follows the
  // label, which pins the first choice.
  for (const char* want : {"version 4, algo 22", "version 4, algo 18", "sigclass 0x13", "sigclass 0x18",
                           "digest algo 8,", "pref-sym-algos: 9 ", "pref-hash-algos: 8 ", "pref-zip-algos: 2 "})
    EXPECT_TRUE(Has(packets.out, want)) << want << "\n" << packets.out;
  EXPECT_FALSE(Has(packets.out, "key expires")) << packets.out;
  EXPECT_FALSE(Has(packets.out, "subpkt 9 ")) << "no key expiration subpacket";

  // The packet listing shows only how the signatures are built; this step verifies them. The two
  // are the user ID certification and the subkey binding.
  auto check = gpg("--check-signatures");
  EXPECT_TRUE(Has(check.out, "2 good signatures")) << check.out;
}

TEST_F(PgpInterop, PgpdumpShowsKeyParameters) {
  REQUIRE_TOOL("pgpdump");
  TempDir dir;
  WriteFile(dir / "pub.pgp", FromBase64(alice_->Public));
  auto dump = pgptest::Run("pgpdump " + (dir / "pub.pgp"));
  ASSERT_EQ(dump.status, 0) << dump.out;
  for (const char* want : {"Pub alg - EdDSA", "Ed25519", "Pub alg - ECDH", "Curve25519", "Hash alg - SHA256(hash 8)",
                           "User ID - name <mail>"})
    EXPECT_TRUE(Has(dump.out, want)) << want << "\n" << dump.out;
  // The KDF hash must be read from its own line: the same key also names SHA256, as the hash of
  // its signatures.
  EXPECT_TRUE(HasLine(dump.out, "KDFhashID:", "Hash alg - SHA512(hash 10)")) << dump.out;
  EXPECT_TRUE(HasLine(dump.out, "KDFsymAlgoID:", "Sym alg - AES with 256-bit key(sym 9)")) << dump.out;
  EXPECT_FALSE(Has(dump.out, "expiration time")) << dump.out;
}

TEST_F(PgpInterop, SqReadsOurKeys) {
  REQUIRE_TOOL("sq");
  Sq sq;
  auto sec = sq.Write("sec.pgp", FromBase64(alice_->Private));
  auto pub = sq.Write("pub.pgp", FromBase64(alice_->Public));
  // The secret half is inspected because only there can sq report that the key material is
  // unencrypted.
  auto inspect = sq("inspect " + sec);
  ASSERT_EQ(inspect.status, 0) << inspect.out;
  for (const char* want : {"Transferable Secret Key", "Public-key algo: EdDSA", "Public-key algo: ECDH", "Unencrypted",
                           "UserID: name <mail>"})
    EXPECT_TRUE(Has(inspect.out, want)) << want << "\n" << inspect.out;
  EXPECT_FALSE(Has(inspect.out, "Expiration time")) << inspect.out;
  EXPECT_FALSE(Has(inspect.out, "Invalid")) << inspect.out;

  // The public half is enough here, since the curves and the KDF parameters are part of the public
  // key packets.
  auto dump = sq("packet dump --mpis " + pub);
  ASSERT_EQ(dump.status, 0) << dump.out;
  for (const char* want : {"Curve: Ed25519", "Curve: Curve25519", "KDF hash algo: SHA512", "KEK symmetric algo: AES-256"})
    EXPECT_TRUE(Has(dump.out, want)) << want << "\n" << dump.out;
  EXPECT_FALSE(Has(dump.out, "Key expiration time")) << dump.out;
}

TEST_F(PgpInterop, GpgOpensOurMessages) {
  REQUIRE_TOOL("gpg");
  Gpg gpg;
  // The keyring takes the receiver's side: bob's secret key to decrypt and alice's public key to
  // verify. Our code gets the opposite halves.
  gpg.Import(bob_->Private, "bob.pgp");
  gpg.Import(alice_->Public, "alice.pgp");
  // The control octets make sure the data is treated as binary. The blank after \x02 matters, as
  // the "b" of "binary" is a hex digit and would otherwise join the escape.
  Bytes data = ToBytes("from alice to bob\n\x01\x02 binary");
  // The message and the signature come back separately. The signature covers the plaintext, which
  // is why gpg verifies it against the data file and not against msg.
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, data);
  ASSERT_TRUE(m) << m.error().text();
  WriteFile(gpg.File("msg"), m->Data);
  WriteFile(gpg.File("sig"), m->Signature);
  WriteFile(gpg.File("data"), data);

  // With -v gpg names the cipher it met, which the check below looks for. The options stand before
  // the command and its file, as gpg expects.
  auto dec = gpg("-v -o " + gpg.File("out") + " -d " + gpg.File("msg"));
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(ReadFile(gpg.File("out")), data);
  EXPECT_TRUE(Has(dec.out, "gpg: AES256 encrypted data")) << dec.out;
  // Since bob's secret key is in this home, gpg decrypts while listing, so the packets inside the
  // encrypted one appear too. The two absence checks below depend on that.
  auto packets = gpg("--list-packets " + gpg.File("msg"));
  for (const char* want : {":pubkey enc packet: version 3, algo 18", ":encrypted data packet:", "mdc_method: 2",
                           ":literal data packet:", "mode b", "name=\"\""})
    EXPECT_TRUE(Has(packets.out, want)) << want << "\n" << packets.out;
  EXPECT_FALSE(Has(packets.out, "compressed packet")) << packets.out;
  EXPECT_FALSE(Has(packets.out, "signature packet")) << packets.out;

  auto verify = gpg("--verify " + gpg.File("sig") + " " + gpg.File("data"));
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_TRUE(Has(verify.out, "Good signature")) << verify.out;
  auto sigPackets = gpg("--list-packets " + gpg.File("sig"));
  EXPECT_TRUE(Has(sigPackets.out, "sigclass 0x00")) << sigPackets.out;
  // Message signatures use SHA-512 (10), unlike the signatures inside the keys, which use SHA-256
  // (8).
  EXPECT_TRUE(Has(sigPackets.out, "digest algo 10,")) << sigPackets.out;
  // The fingerprint is compared as text, letter case included, so Fingerprint() has to write hex
  // digits the way gpg does.
  EXPECT_TRUE(Has(sigPackets.out, "issuer fpr v4 " + Fingerprint(alice_->Public))) << sigPackets.out;

  // A signature over other octets does not verify.
  WriteFile(gpg.File("other"), ToBytes("other"));
  EXPECT_NE(gpg("--verify " + gpg.File("sig") + " " + gpg.File("other")).status, 0);
}

TEST_F(PgpInterop, GpgOpensOurPasswordMessages) {
  REQUIRE_TOOL("gpg");
  Gpg gpg;
  Bytes data = ToBytes("stored record");
  auto msg = SymEncrypt("pass word", data);
  ASSERT_TRUE(msg);
  WriteFile(gpg.File("msg"), *msg);
  auto dec = gpg("--passphrase 'pass word' -o " + gpg.File("out") + " -d " + gpg.File("msg"));
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(ReadFile(gpg.File("out")), data);
  // The listing needs the password as well, or the literal packet's mode and name would stay
  // hidden.
  auto packets = gpg("--passphrase 'pass word' --list-packets " + gpg.File("msg"));
  // The number in brackets is the coded count octet: 224 is 0xE0, so the count is (16 + 0) << (14
  // + 6) = 16777216 octets hashed.
  for (const char* want : {":symkey enc packet: version 4, cipher 9", "s2k 3, hash 8", "count 16777216 (224)",
                           "mdc_method: 2", "mode b", "name=\"\""})
    EXPECT_TRUE(Has(packets.out, want)) << want << "\n" << packets.out;
  EXPECT_FALSE(Has(packets.out, "compressed packet")) << packets.out;

  std::string json = "{\"nickname\":\"n\"}\nsecond line";
  auto armored = SymEncryptArmoredText("pass word", json);
  ASSERT_TRUE(armored);
  WriteFile(gpg.File("id.asc"), *armored);
  dec = gpg("--passphrase 'pass word' -o " + gpg.File("id.out") + " -d " + gpg.File("id.asc"));
  ASSERT_EQ(dec.status, 0) << dec.out;
  // The armored form is a text-mode literal (mode t), so the line break in the JSON may come out
  // as CR LF and is normalized before comparing.
  EXPECT_EQ(Normalized(ToString(ReadFile(gpg.File("id.out")))), json);
  packets = gpg("--passphrase 'pass word' --list-packets " + gpg.File("id.asc"));
  EXPECT_TRUE(Has(packets.out, "mode t")) << packets.out;
  EXPECT_TRUE(Has(packets.out, "count 16777216 (224)")) << packets.out;

  EXPECT_NE(gpg("--passphrase 'wrong' -o " + gpg.File("bad") + " -d " + gpg.File("msg")).status, 0);
}

TEST_F(PgpInterop, SqOpensOurMessages) {
  REQUIRE_TOOL("sq");
  REQUIRE_TOOL("script");
  Sq sq;
  Bytes data = ToBytes("from alice to bob, read by sequoia");
  auto m = AsymEncryptAndSign(bob_->Public, alice_->Private, data);
  ASSERT_TRUE(m);
  auto bobKey = sq.Write("bob.pgp", FromBase64(bob_->Private));
  auto aliceCert = sq.Write("alice.pgp", FromBase64(alice_->Public));
  auto msg = sq.Write("msg", m->Data);
  auto sig = sq.Write("sig", m->Signature);
  auto plain = sq.Write("data", data);

  auto dec = sq("decrypt --recipient-key " + bobKey + " -o " + sq.File("out") + " " + msg);
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(ReadFile(sq.File("out")), data);
  auto verify = sq("verify --detached " + sig + " --signer-cert " + aliceCert + " " + plain);
  EXPECT_EQ(verify.status, 0) << verify.out;
  // Same signature and same data, but bob's certificate: this shows that the success above depends
  // on the signer and not just on a well-formed signature.
  auto wrongSigner = sq("verify --detached " + sig + " --signer-cert " + sq.Write("bobcert.pgp", FromBase64(bob_->Public)) +
                        " " + plain);
  EXPECT_NE(wrongSigner.status, 0);

  auto pw = SymEncrypt("sq pass", data);
  ASSERT_TRUE(pw);
  auto pwMsg = sq.Write("pw.pgp", *pw);
  // The C++ literal holds a backslash and an n, not a line feed; RunWithTerminal takes its input
  // in that escaped form.
  auto r = RunWithTerminal(sq.Cmd("decrypt -o " + sq.File("pw.out") + " " + pwMsg), "sq pass\\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(sq.File("pw.out")), data);

  auto armored = SymEncryptArmoredText("sq pass", "{\"a\":1}");
  ASSERT_TRUE(armored);
  WriteFile(sq.File("id.asc"), *armored);
  r = RunWithTerminal(sq.Cmd("decrypt -o " + sq.File("id.out") + " " + sq.File("id.asc")), "sq pass\\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Normalized(ToString(ReadFile(sq.File("id.out")))), "{\"a\":1}");
}

TEST_F(PgpInterop, WeOpenGpgMessages) {
  REQUIRE_TOOL("gpg");
  Gpg gpg;
  // The roles are turned round: gpg holds bob's public key to encrypt to and alice's private key
  // to sign with, and our code opens the result with the other halves.
  gpg.Import(bob_->Public, "bob.pgp");
  gpg.Import(alice_->Private, "alice.pgp");
  // Keys are picked by fingerprint because NewKeyPair gives both pairs the same user ID, so a name
  // would not tell bob from alice.
  std::string bob = Fingerprint(bob_->Public), alice = Fingerprint(alice_->Public);
  Bytes data = ToBytes("from gnupg\nwith lines\n");
  WriteFile(gpg.File("data"), data);

  auto enc = gpg("-r " + bob + " -o " + gpg.File("msg") + " -e " + gpg.File("data"));
  ASSERT_EQ(enc.status, 0) << enc.out;
  auto sign = gpg("-u " + alice + " -o " + gpg.File("sig") + " --detach-sign " + gpg.File("data"));
  ASSERT_EQ(sign.status, 0) << sign.out;
  auto back = AsymDecryptAndCheck(bob_->Private, alice_->Public, ReadFile(gpg.File("msg")), ReadFile(gpg.File("sig")));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);

  // Text-mode signature, and a message signed inside and compressed.
  sign = gpg("-u " + alice + " --textmode -o " + gpg.File("tsig") + " --detach-sign " + gpg.File("data"));
  ASSERT_EQ(sign.status, 0) << sign.out;
  back = AsymDecryptAndCheck(bob_->Private, alice_->Public, ReadFile(gpg.File("msg")), ReadFile(gpg.File("tsig")));
  ASSERT_TRUE(back) << back.error().text();
  enc = gpg("-u " + alice + " -r " + bob + " --compress-algo zlib -o " + gpg.File("se") + " -se " + gpg.File("data"));
  ASSERT_EQ(enc.status, 0) << enc.out;
  // AsymDecrypt is given no sender key, so this checks only that the data is recovered through the
  // compression and the signature wrapped around it.
  auto plain = AsymDecrypt(bob_->Private, ReadFile(gpg.File("se")));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, data);

  // A signature by bob's key fails the check against alice.
  auto wrong = AsymDecryptAndCheck(bob_->Private, bob_->Public, ReadFile(gpg.File("msg")), ReadFile(gpg.File("sig")));
  // sig was made with alice's key and is checked here against bob's public key. The message itself
  // still decrypts, so the failure comes from the signature step, as the end of the error text
  // says.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Message decryption and sign failed: openpgp: unable to check message signature");
}

TEST_F(PgpInterop, WeOpenSqMessages) {
  REQUIRE_TOOL("sq");
  Sq sq;
  Bytes data = ToBytes("from sequoia");
  auto plainFile = sq.Write("data", data);
  auto bobCert = sq.Write("bob.pgp", FromBase64(bob_->Public));
  auto aliceKey = sq.Write("alice.pgp", FromBase64(alice_->Private));

  // -B asks sq for binary output instead of armor, the same form that the gpg messages have in the
  // tests above.
  auto enc = sq("encrypt -B --recipient-cert " + bobCert + " -o " + sq.File("msg") + " " + plainFile);
  ASSERT_EQ(enc.status, 0) << enc.out;
  auto sign = sq("sign -B --detached --signer-key " + aliceKey + " -o " + sq.File("sig") + " " + plainFile);
  ASSERT_EQ(sign.status, 0) << sign.out;
  auto back = AsymDecryptAndCheck(bob_->Private, alice_->Public, ReadFile(sq.File("msg")), ReadFile(sq.File("sig")));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);

  enc = sq("encrypt -B --recipient-cert " + bobCert + " --signer-key " + aliceKey + " -o " + sq.File("se") + " " +
           plainFile);
  ASSERT_EQ(enc.status, 0) << enc.out;
  auto plain = AsymDecrypt(bob_->Private, ReadFile(sq.File("se")));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, data);
}

TEST_F(PgpInterop, WeOpenGpgPasswordMessages) {
  REQUIRE_TOOL("gpg");
  Gpg gpg;
  Bytes data = ToBytes("password message from gnupg");
  WriteFile(gpg.File("data"), data);
  // The two numbers are the S2K octets expected in the file: type 0 is simple, 1 salted, 3 salted
  // and iterated. Only the type 3 rows set a count; 65011712, or 31 << 21, is the largest that the
  // coded octet can express.
  struct Variant {
    const char* options;
    uint8_t s2kType, s2kHash;
  } variants[] = {
      {"--s2k-mode 3 --s2k-digest-algo SHA1 --cipher-algo AES128 --s2k-count 65536", 3, 2},
      {"--s2k-mode 3 --s2k-digest-algo SHA512 --cipher-algo CAMELLIA256 --s2k-count 65011712", 3, 10},
      {"--s2k-mode 3 --s2k-digest-algo SHA224 --cipher-algo TWOFISH --s2k-count 1015808", 3, 11},
      {"--s2k-mode 1 --s2k-digest-algo SHA384 --cipher-algo 3DES", 1, 9},
      {"--s2k-mode 0 --s2k-digest-algo SHA256 --cipher-algo AES192", 0, 8},
      {"--s2k-mode 3 --s2k-digest-algo RIPEMD160 --cipher-algo CAST5 --s2k-count 65536 --compress-algo zip", 3, 3},
  };
  int n = 0;
  for (const auto& v : variants) {
    // Each variant gets its own file, msg0 to msg5.
    std::string out = gpg.File("msg" + std::to_string(n++));
    auto enc = gpg(std::string(v.options) + " --passphrase 'their pass' -o " + out + " -c " + gpg.File("data"));
    ASSERT_EQ(enc.status, 0) << v.options << "\n" << enc.out;
    Bytes msg = ReadFile(out);
    // The first packet's body starts with version, cipher, S2K type and S2K hash. Checking the
    // last two proves that gpg honoured the options; otherwise a round trip could pass without
    // ever meeting the intended variant.
    Bytes skesk = pgptest::Body(msg, 0);
    ASSERT_GE(skesk.size(), 4u) << v.options;
    EXPECT_EQ(skesk[2], v.s2kType) << v.options;
    EXPECT_EQ(skesk[3], v.s2kHash) << v.options;
    auto back = SymDecrypt("their pass", msg);
    ASSERT_TRUE(back) << v.options << ": " << back.error().text();
    EXPECT_EQ(*back, data) << v.options;
    EXPECT_FALSE(SymDecrypt("not their pass", msg)) << v.options;
  }
  // Armored, text mode: as an identity file written by GnuPG.
  WriteFile(gpg.File("text"), std::string("{\"k\":\"v\"}\nline two\n"));
  auto enc = gpg("--armor --textmode --s2k-count 65536 --passphrase 'their pass' -o " + gpg.File("text.asc") + " -c " + gpg.File("text"));
  ASSERT_EQ(enc.status, 0) << enc.out;
  auto text = SymDecryptArmoredText("their pass", ToString(ReadFile(gpg.File("text.asc"))));
  ASSERT_TRUE(text) << text.error().text();
  // Compared without Normalized: SymDecryptArmoredText itself has to hand back LF line ends,
  // although the message was written with --textmode.
  EXPECT_EQ(*text, "{\"k\":\"v\"}\nline two\n");
}

TEST_F(PgpInterop, WeOpenSqPasswordMessages) {
  REQUIRE_TOOL("sq");
  REQUIRE_TOOL("script");
  Sq sq;
  Bytes data = ToBytes("password message from sequoia");
  auto plainFile = sq.Write("data", data);
  // sq reads passwords from the terminal only: asked twice when encrypting.
  auto r = RunWithTerminal(sq.Cmd("encrypt -B --symmetric -o " + sq.File("msg") + " " + plainFile), "their pass\\ntheir pass\\n");
  ASSERT_EQ(r.status, 0) << r.out;
  auto back = SymDecrypt("their pass", ReadFile(sq.File("msg")));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);
  // The wrong password must give an error and not garbage data.
  EXPECT_FALSE(SymDecrypt("not their pass", ReadFile(sq.File("msg"))));
}

}  // namespace
}  // namespace vesk
