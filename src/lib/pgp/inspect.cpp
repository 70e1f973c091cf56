/*
 * Walks OpenPGP packets and subpackets to pull out fingerprints, key IDs and creation times, and
 * tests session keys against the start of encrypted data. The packet loops step by the total
 * length ReadPacket reports, and each length field is checked against the octets left before
 * anything behind it is read. Parsing functions report malformed data as an error, whereas
 * QuickCheck answers true whenever it cannot decide.
 */
#include "lib/pgp/inspect.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "lib/pgp/packet.h"
#include "lib/pgp/rnp.h"
#include "lib/pgp/s2k.h"
#include "lib/util/encoding.h"

namespace vesk::pgp {
namespace {

constexpr uint8_t kSubCreationTime = 2;
constexpr uint8_t kSubIssuer = 16;
constexpr uint8_t kSubIssuerFingerprint = 33;

KeyId keyIdAt(const uint8_t* p) {
  KeyId id;
  std::copy_n(p, id.size(), id.begin());
  return id;
}

// The casts keep the shifts unsigned; a top octet of 0x80 or more would not fit a signed int.
uint32_t u32At(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Calls visit(type, body, bodyLen) for each subpacket of a signature
// subpacket area (the critical bit cleared from type); false when the area
// is malformed.
template <class Visit>
bool forEachSubpacket(const uint8_t* p, size_t n, Visit visit) {
  size_t pos = 0;
  while (pos < n) {
    // One octet holds lengths below 192, two octets reach further, and 255 announces four more.
    // For example, 193 followed by 10 gives (1 << 8) + 10 + 192 = 458.
    size_t len = p[pos++];
    if (len >= 192 && len < 255) {
      if (pos >= n) return false;
      len = ((len - 192) << 8) + p[pos++] + 192;
    } else if (len == 255) {
      if (n - pos < 4) return false;
      len = u32At(p + pos);
      pos += 4;
    }
    // The length counts the type octet, so zero is malformed and the visited body is one octet
    // shorter. Comparing with n - pos avoids the overflow that pos + len could suffer, since pos
    // never exceeds n here.
    if (len == 0 || n - pos < len) return false;
    visit(uint8_t(p[pos] & 0x7F), p + pos + 1, len - 1);
    pos += len;
  }
  return true;
}

// Issuer key IDs named in a signature subpacket area.
bool readIssuers(const uint8_t* p, size_t n, std::vector<KeyId>& out) {
  return forEachSubpacket(p, n, [&](uint8_t type, const uint8_t* body, size_t bodyLen) {
    if (type == kSubIssuer && bodyLen == 8) out.push_back(keyIdAt(body));
    // A v4 fingerprint's last eight octets are the key ID.
    if (type == kSubIssuerFingerprint && bodyLen == 21 && body[0] == 4) out.push_back(keyIdAt(body + 13));
  });
}

}  // namespace

Result<std::string> PrimaryKeyFingerprint(const uint8_t* data, size_t len) {
  std::optional<std::array<uint8_t, 20>> fp;
  for (size_t pos = 0; pos < len;) {
    auto p = ReadPacket(data + pos, len - pos);
    if (!p) return Fail("key", p.error());
    pos += p->totalLen;
    if (p->tag == kTagMarker && !fp) continue;
    if (p->tag == kTagPublicKey) {
      if (fp) return Fail("key: more than one primary key");
      // A version 4 fingerprint hashes the body behind a two-octet length, hence the 0xFFFF
      // ceiling.
      if (p->bodyLen == 0 || p->bodyLen > 0xFFFF || p->body[0] != 4) return Fail("key: not a version 4 key");
      fp = V4Fingerprint(p->body, p->bodyLen);
    } else if (!fp) {
      return Fail("key: does not start with a public key packet");
    }
  }
  if (!fp) return Fail("key: no public key packet");
  std::string hex = HexEncode(fp->data(), fp->size());
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

bool LooksArmored(const uint8_t* data, size_t len) {
  std::string_view text(reinterpret_cast<const char*>(data), len);
  size_t start = text.find_first_not_of(" \t\r\n");
  // The npos test must come first, because substr throws when the start lies past the end.
  return start != std::string_view::npos && text.substr(start).starts_with("-----BEGIN PGP");
}

Result<Recipients> MessageRecipients(const uint8_t* data, size_t len) {
  auto head = ReadMessageHead(data, len);
  if (!head) return std::unexpected(head.error());
  Recipients r;
  for (const PacketView& p : head->sessionKeys) {
    if (p.tag != kTagPkesk) continue;
    // A version 3 body opens with the version octet and eight octets of key ID, so nine are
    // needed.
    if (p.bodyLen >= 9 && p.body[0] == 3)
      r.keyIds.push_back(keyIdAt(p.body + 1));
    else
      r.unread = true;
  }
  return r;
}

Result<Issuers> SignatureIssuers(const uint8_t* data, size_t len) {
  Issuers is;
  size_t pos = 0, count = 0;
  while (pos < len) {
    auto p = ReadPacket(data + pos, len - pos);
    if (!p) return std::unexpected(p.error());
    pos += p->totalLen;
    if (p->tag != kTagSignature) continue;
    ++count;
    const uint8_t* b = p->body;
    size_t n = p->bodyLen;
    std::vector<KeyId> ids;
    // Versions 2 and 3 have fixed fields: version, hashed length, type, four octets of time, then
    // the key ID at octets 7 to 14.
    if (n >= 15 && (b[0] == 3 || b[0] == 2)) {
      ids.push_back(keyIdAt(b + 7));
    } else if (n >= 6 && b[0] == 4) {
      // The version 4 hashed area starts at octet 6 and is followed by a two-octet length and the
      // unhashed area. With 10 hashed octets, that length sits at 16 and 17 and the unhashed area
      // begins at 18.
      size_t hashed = size_t(b[4]) << 8 | b[5];
      if (n < 6 + hashed + 2) return Fail("malformed signature packet");
      size_t unhashed = size_t(b[6 + hashed]) << 8 | b[7 + hashed];
      if (n < 8 + hashed + unhashed) return Fail("malformed signature packet");
      if (!readIssuers(b + 6, hashed, ids) || !readIssuers(b + 8 + hashed, unhashed, ids))
        return Fail("malformed signature packet");
    }
    // Signatures of other versions also land here, as no IDs were read from them.
    if (ids.empty()) is.unnamed = true;
    is.keyIds.insert(is.keyIds.end(), ids.begin(), ids.end());
  }
  if (count == 0) return Fail("no signature packet");
  return is;
}

Result<int64_t> SignatureCreationTime(const uint8_t* data, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    auto p = ReadPacket(data + pos, len - pos);
    if (!p) return std::unexpected(p.error());
    pos += p->totalLen;
    if (p->tag != kTagSignature) continue;
    const uint8_t* b = p->body;
    size_t n = p->bodyLen;
    // The 5 is the fixed count of hashed octets: type plus time.
    if (n >= 7 && (b[0] == 3 || b[0] == 2) && b[1] == 5) return int64_t{u32At(b + 3)};
    // v4: a two-octet hashed area length; v6: four octets.
    size_t lenSize = n >= 1 && b[0] == 4 ? 2 : n >= 1 && b[0] == 6 ? 4 : 0;
    if (lenSize == 0 || n < 4 + lenSize) return Fail("unsupported signature packet");
    size_t hashed = lenSize == 2 ? size_t(b[4]) << 8 | b[5] : size_t{u32At(b + 4)};
    // Subtracting from n, already known to be large enough, avoids overflow from a huge version 6
    // length.
    if (n - 4 - lenSize < hashed) return Fail("malformed signature packet");
    std::optional<int64_t> created;
    bool ok = forEachSubpacket(b + 4 + lenSize, hashed, [&](uint8_t type, const uint8_t* body, size_t bodyLen) {
      // The first creation time wins. The unhashed area is not searched, since the signature does
      // not cover it.
      if (type == kSubCreationTime && bodyLen == 4 && !created) created = u32At(body);
    });
    if (!ok) return Fail("malformed signature packet");
    if (!created) return Fail("signature without creation time");
    return *created;
  }
  return Fail("no signature packet");
}

std::vector<KeyId> FamilyKeyIds(rnp_key_handle_t primary, bool secretOnly) {
  std::vector<KeyId> ids;
  auto add = [&](rnp_key_handle_t k) {
    bool secret = false;
    // A failed query counts as no secret, so that key is left out.
    if (secretOnly && (Rnp().rnp_key_have_secret(k, &secret) != RNP_SUCCESS || !secret)) return;
    RnpString hex;
    if (Rnp().rnp_key_get_keyid(k, &hex.p) != RNP_SUCCESS) return;
    auto bin = HexDecode([&] {
      std::string s = hex.str();
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }());
    if (bin && bin->size() == 8) ids.push_back(keyIdAt(bin->data()));
  };
  add(primary);
  size_t count = 0;
  // The primary was added first, so its ID is still returned if the subkeys cannot be counted.
  if (Rnp().rnp_key_get_subkey_count(primary, &count) != RNP_SUCCESS) return ids;
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (Rnp().rnp_key_get_subkey_at(primary, i, &raw) != RNP_SUCCESS) continue;
    KeyHandle sub(raw);
    add(sub.get());
  }
  return ids;
}

// The encrypted data opens with one cipher block of random octets whose last two are repeated, and
// only that much is decrypted. A wrong key still matches by chance about once in 65536 tries, so
// true is no proof that the key is right.
bool QuickCheck(uint8_t algo, const SecretBytes& key, const uint8_t* packet, size_t len) {
  uint8_t tag = PeekTag(packet, len);
  if (tag != kTagSeipd && tag != kTagSed) return true;
  size_t hdr = BodyOffset(packet, len);
  if (hdr == 0) return true;
  const size_t block = algo >= 7 ? 16 : 8;  // AES, Twofish, Camellia; older ciphers have 64-bit blocks
  // A first partial chunk too short to hold the prefix: the octets read below
  // would include a length header. Writers never do this; let the reader decide.
  if ((packet[0] & 0x40) && packet[1] >= 224 && packet[1] < 255 && (size_t(1) << (packet[1] & 0x1F)) < block + 3)
    return true;
  if (tag == kTagSeipd) {
    // Only version 1 of this packet carries the repeated-octet prefix; other versions go to the
    // reader unchecked.
    if (len <= hdr || packet[hdr] != 1) return true;
    ++hdr;  // version
  }
  if (len < hdr + block + 2) return true;
  SecretBytes prefix(block + 2);
  if (!CfbCrypt(algo, key.data(), packet + hdr, block + 2, prefix.data(), false)) return true;
  // With 16-octet blocks, octets 14 and 15 must equal 16 and 17; with 8-octet blocks, 6 and 7 must
  // equal 8 and 9.
  return prefix[block - 2] == prefix[block] && prefix[block - 1] == prefix[block + 1];
}

}  // namespace vesk::pgp
