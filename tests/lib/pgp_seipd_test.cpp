#include <gtest/gtest.h>

#include <openssl/evp.h>


#include <initializer_list>
#include <optional>
#include <utility>
#include <string>

#include "lib/pgp/packet.h"
#include "lib/pgp/s2k.h"
#include "lib/pgp/seipd.h"
#include "lib/symcrypt.h"
#include "lib/util/encoding.h"
#include "lib/util/random.h"
#include "pgp_test_util.h"

namespace vesk {
namespace {

using pgp::SecretBytes;

constexpr uint8_t kAes256 = pgp::kCipherAes256;

SecretBytes Literal(std::string_view data, int nameLen = 0) {
  SecretBytes body = {'b', static_cast<uint8_t>(nameLen), 0, 0, 0, 0};
  pgp::Append(body, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  SecretBytes packet;
  pgp::PutPacket(packet, pgp::kTagLiteral, body);
  return packet;
}

// A SEIPD packet built by hand under AES-256, so that each field can be got
// wrong on purpose.
struct Form {
  SecretBytes inner;            // the packets inside
  uint8_t version = 1;
  bool badQuickCheck = false;   // prefix repeat octets differ; the MDC still matches
  uint8_t mdcTag = 0xD3;        // the code's own header, hashed as written
  size_t chunk = 0;             // partial body chunks of this size (a power of two), 0: one length
};

Bytes Seipd(const SecretBytes& key, const Form& f) {
  Bytes rnd = RandomBytes(16);
  SecretBytes plain(rnd.begin(), rnd.end());
  plain.push_back(plain[14]);
  plain.push_back(plain[15] ^ (f.badQuickCheck ? 1 : 0));
  pgp::Append(plain, f.inner.data(), f.inner.size());
  plain.push_back(f.mdcTag);
  plain.push_back(0x14);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha1(), nullptr);
  pgp::Append(plain, digest, 20);

  SecretBytes body = {f.version};
  body.resize(1 + plain.size());
  EXPECT_TRUE(pgp::CfbCrypt(kAes256, key.data(), plain.data(), plain.size(), body.data() + 1, true));
  SecretBytes packet;
  if (f.chunk == 0) {
    pgp::PutPacket(packet, pgp::kTagSeipd, body);
  } else {
    packet.push_back(0xC0 | pgp::kTagSeipd);
    size_t pos = 0;
    for (; body.size() - pos > f.chunk; pos += f.chunk) {
      packet.push_back(static_cast<uint8_t>(224 + __builtin_ctzl(f.chunk)));
      pgp::Append(packet, body.data() + pos, f.chunk);
    }
    packet.push_back(static_cast<uint8_t>(body.size() - pos));  // under 192 in these cases
    pgp::Append(packet, body.data() + pos, body.size() - pos);
  }
  return Bytes(packet.begin(), packet.end());
}

SecretBytes Key() {
  Bytes k = RandomBytes(32);
  return SecretBytes(k.begin(), k.end());
}

// A password packet without an encrypted key (the key is the S2K's output)
// for "pw", salted S2K with this salt; and that key.
std::pair<SecretBytes, SecretBytes> Skesk(uint32_t salt) {
  pgp::S2k s2k;
  s2k.type = pgp::kS2kSalted;
  s2k.hash = pgp::kHashSha256;
  for (int i = 0; i < 4; ++i) s2k.salt[i] = static_cast<uint8_t>(salt >> (8 * i));
  SecretBytes body = {4, kAes256};
  pgp::PutS2k(body, s2k);
  SecretBytes key(32);
  EXPECT_TRUE(pgp::DeriveKey(s2k, "pw", key.data(), key.size()));
  SecretBytes packet;
  pgp::PutPacket(packet, pgp::kTagSkesk, body);
  return {packet, key};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PgpSeipd, HandBuiltForms) {
  const SecretBytes key = Key();
  SecretBytes withMarker = Literal("hello");
  pgp::Append(withMarker, std::initializer_list<uint8_t>{0xA8, 3, 'P', 'G', 'P'}.begin(), 5);
  SecretBytes indeterminate = {0xAF, 'b', 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};  // old format, length type 3
  SecretBytes compressed = {0xA3, 0x00, 'x'};  // compressed data, uncompressed algorithm

  enum Outcome { kOpens, kNotSimple, kError };
  struct Case {
    const char* name;
    Form form;
    Outcome want;
    bool trailing = false;  // an octet after the packet
  } cases[] = {
      {"literal", {.inner = Literal("hello")}, kOpens},
      {"literal in 1-octet partial chunks", {.inner = Literal("hello"), .chunk = 1}, kOpens},
      {"literal in 16-octet partial chunks", {.inner = Literal("hello"), .chunk = 16}, kOpens},
      {"old-format literal of indeterminate length", {.inner = indeterminate}, kOpens},
      {"literal followed by a marker packet", {.inner = withMarker}, kNotSimple},
      {"compressed data", {.inner = compressed}, kNotSimple},
      {"version 2", {.inner = Literal("hello"), .version = 2}, kNotSimple},
      {"data after the packet", {.inner = Literal("hello")}, kNotSimple, true},
      {"quick check octets differ, code matches", {.inner = Literal("hello"), .badQuickCheck = true}, kError},
      {"code header D2 14, hash made over it", {.inner = Literal("hello"), .mdcTag = 0xD2}, kError},
      {"file name longer than the packet", {.inner = Literal("hello", 200)}, kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = Seipd(key, c.form);
    if (c.trailing) packet.push_back(0);
    auto r = pgp::OpenSimpleSeipd(kAes256, key, packet.data(), packet.size());
    ASSERT_EQ(r.has_value(), c.want != kError) << (r ? "" : r.error().text());
    if (c.want == kError) continue;
    ASSERT_EQ(r->has_value(), c.want == kOpens);
    if (c.want == kOpens) {
      EXPECT_EQ(ToString(Bytes((*r)->begin(), (*r)->end())), "hello");
    }
  }

  // Damage anywhere in the ciphertext, or another key, fails the check.
  Bytes packet = Seipd(key, {.inner = Literal("hello")});
  for (size_t at : {size_t(3), size_t(20), packet.size() - 1}) {
    Bytes bad = packet;
    bad[at] ^= 0x80;
    EXPECT_FALSE(pgp::OpenSimpleSeipd(kAes256, key, bad.data(), bad.size())) << "octet " << at;
  }
  EXPECT_FALSE(pgp::OpenSimpleSeipd(kAes256, Key(), packet.data(), packet.size()));
}

// Two password packets where the first gives, by chance, a key that passes
// the quick check (one salt in 65536 does): it fails the integrity check and
// the second packet's key opens the message.
TEST(PgpSeipd, KeyPassingQuickCheckByChanceIsNotTheEnd) {
  auto [realPacket, realKey] = Skesk(0xFFFFFFFF);
  Bytes data = Seipd(realKey, {.inner = Literal("hello")});
  std::optional<SecretBytes> chance;
  for (uint32_t salt = 0; salt < (1u << 22) && !chance; ++salt) {
    auto [packet, key] = Skesk(salt);
    SecretBytes prefix(18);
    ASSERT_TRUE(pgp::CfbCrypt(kAes256, key.data(), data.data() + 3, 18, prefix.data(), false));
    if (prefix[14] == prefix[16] && prefix[15] == prefix[17]) chance = packet;
  }
  ASSERT_TRUE(chance);
  Bytes msg = Concat({Bytes(chance->begin(), chance->end()), Bytes(realPacket.begin(), realPacket.end()), data});
  auto r = SymDecrypt("pw", msg);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ToString(*r), "hello");
}

// Data in partial chunks shorter than the random prefix: the quick check
// cannot be made on the raw octets, and must not turn the right password away.
TEST(PgpSeipd, ShortFirstChunkOpensWithThePassword) {
  auto [packet, key] = Skesk(7);
  for (size_t chunk : {1, 4, 16, 32}) {
    Bytes msg = Concat({Bytes(packet.begin(), packet.end()), Seipd(key, {.inner = Literal("hello"), .chunk = chunk})});
    auto r = SymDecrypt("pw", msg);
    ASSERT_TRUE(r) << chunk << ": " << r.error().text();
    EXPECT_EQ(ToString(*r), "hello");
  }
}

// A wrong password turns the session key's algorithm octet into noise; when
// that noise names a cipher whose quick check we cannot run (Twofish), the
// key must not reach RNP as a candidate: the answer is "Bad password".
TEST(PgpSeipd, WrongPasswordNamingAnUncheckableCipher) {
  pgp::S2k s2k;
  s2k.type = pgp::kS2kSalted;
  s2k.hash = pgp::kHashSha256;
  SecretBytes kek(32);
  ASSERT_TRUE(pgp::DeriveKey(s2k, "wrong", kek.data(), kek.size()));
  SecretBytes plain = {10};  // Twofish, as "wrong" will read it
  Bytes rnd = RandomBytes(32);
  pgp::Append(plain, rnd.data(), rnd.size());
  SecretBytes esk(plain.size());
  ASSERT_TRUE(pgp::CfbCrypt(kAes256, kek.data(), plain.data(), plain.size(), esk.data(), true));
  SecretBytes body = {4, kAes256};
  pgp::PutS2k(body, s2k);
  pgp::Append(body, esk.data(), esk.size());
  SecretBytes packet;
  pgp::PutPacket(packet, pgp::kTagSkesk, body);

  Bytes msg = Concat({Bytes(packet.begin(), packet.end()), Seipd(Key(), {.inner = Literal("hello")})});
  // RNP would say the same, but on standard error too.
  Result<Bytes> r;
  std::string err = pgptest::CaptureStderr([&] { r = SymDecrypt("wrong", msg); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "openpgp: unable to decrypt message with password: Bad password");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vesk
