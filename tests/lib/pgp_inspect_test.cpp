// Reading a detached signature's creation time without the OpenPGP library:
// the versions writers produce, the length forms of subpackets, and the
// signatures that name no trustworthy time.
#include <gtest/gtest.h>

#include <optional>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/pgp/inspect.h"
#include "lib/pgp/packet.h"
#include "lib/util/time.h"

namespace vesk::pgp {
namespace {

using Octets = std::vector<uint8_t>;

void Append(Octets& out, const Octets& more) { out.insert(out.end(), more.begin(), more.end()); }
Octets U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A subpacket, its length in the one- or two-octet form as it requires.
Octets Sub(uint8_t type, const Octets& body) {
  size_t len = body.size() + 1;
  Octets out;
  if (len < 192) {
    out.push_back(uint8_t(len));
  } else {
    out.push_back(uint8_t(((len - 192) >> 8) + 192));
    out.push_back(uint8_t((len - 192) & 0xFF));
  }
  out.push_back(type);
  Append(out, body);
  return out;
}
Octets Created(uint32_t t, uint8_t type = 2) { return Sub(type, U32(t)); }
const Octets kIssuer = Sub(16, Octets(8, 0xAB));

Octets Packet(uint8_t tag, const Octets& body) {
  SecretBytes out;
  PutPacket(out, tag, body.data(), body.size());
  return Octets(out.begin(), out.end());
}

// A v4 (two-octet area lengths) or v6 (four-octet) signature packet.
Octets Signature(uint8_t version, const Octets& hashed, const Octets& unhashed) {
  Octets b = {version, 0x00, 22, 10};
  auto area = [&](const Octets& a) {
    if (version == 6) {
      Append(b, U32(uint32_t(a.size())));
    } else {
      b.push_back(uint8_t(a.size() >> 8));
      b.push_back(uint8_t(a.size()));
    }
    Append(b, a);
  };
  area(hashed);
  area(unhashed);
  Append(b, {0x12, 0x34, 0x00, 0x08, 0xFF});  // left 16 bits of the hash, a stub of the signature
  return Packet(kTagSignature, b);
}

Octets Cat(const Octets& a, const Octets& b) {
  Octets out = a;
  Append(out, b);
  return out;
}

TEST(SignatureCreationTime, ReadsTheHashedCreationTime) {
  const uint32_t t = 1797384612;
  Octets v3 = {3, 5, 0x00};
  Append(v3, U32(t));
  Append(v3, Octets(8, 0xAB));
  Append(v3, {22, 10, 0x12, 0x34});
  Octets longPadding = Sub(20, Octets(300, 'n'));  // a notation, long enough for the two-octet length
  struct Case {
    const char* name;
    Octets data;
    std::optional<int64_t> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"v4", Signature(4, Cat(Created(t), kIssuer), {}), t},
      {"v4, after a long subpacket", Signature(4, Cat(longPadding, Created(t)), kIssuer), t},
      {"v4, marked critical", Signature(4, Created(t, 0x82), {}), t},
      {"v6", Signature(6, Created(t), kIssuer), t},
      {"v3", Packet(kTagSignature, v3), t},
      {"after another packet", Cat(Packet(kTagMarker, {'P', 'G', 'P'}), Signature(4, Created(t), {})), t},
      // The unhashed area is not covered by the signature: anyone may write it.
      {"only in the unhashed area", Signature(4, kIssuer, Created(t)), std::nullopt},
      {"no creation time", Signature(4, kIssuer, {}), std::nullopt},
      {"creation time of the wrong size", Signature(4, Sub(2, {1, 2, 3}), {}), std::nullopt},
      {"hashed area longer than the packet", [&] {
         Octets s = Signature(4, Created(t), {});
         s[6] = 0x40;  // the hashed length's high octet (old-format header of two octets)
         return s;
       }(), std::nullopt},
      {"subpacket running past its area", Signature(4, Octets{9, 2, 0, 0, 0, 1}, {}), std::nullopt},
      {"v5", Signature(5, Created(t), {}), std::nullopt},
      {"no signature packet", Packet(kTagLiteral, {'b', 0, 0, 0, 0, 0, 'x'}), std::nullopt},
      {"truncated packet", [&] {
         Octets s = Signature(4, Created(t), {});
         s.resize(s.size() - 3);
         return s;
       }(), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SignatureCreationTime(c.data.data(), c.data.size());
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << ": read " << *got;
    }
  }
}

TEST(SignatureCreationTime, OfOurOwnSignatures) {
  auto a = NewKeyPair();
  auto b = NewKeyPair();
  ASSERT_TRUE(a && b);
  const int64_t before = UnixNow();
  auto sealed = AsymEncryptAndSign(b->Public, a->Private, ToBytes("hello"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto got = SignatureCreationTime(sealed->Signature.data(), sealed->Signature.size());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GE(*got, before);
  EXPECT_LE(*got, UnixNow());
}

}  // namespace
}  // namespace vesk::pgp
