/*
 * Writes OpenPGP packets octet by octet and parses their headers back. The writers append
 * big-endian numbers to a growing buffer, and a body must be complete before it is framed because
 * its length goes in front. The readers all rely on PeekTag to recognise a header. ReadPacket
 * returns views into the caller's data, which must therefore outlive them, while ReadJoinedPacket
 * copies because a body in partial lengths is not contiguous.
 */
#include "lib/pgp/packet.h"

#include <openssl/evp.h>

namespace vesk::pgp {

void PutU8(SecretBytes& out, uint8_t v) { out.push_back(v); }

void PutU16(SecretBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(SecretBytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The constant 0x99 is also the old-format header octet for tag 6 with a two-octet length (0x80 |
// 6 << 2 | 1). The length is hashed as 16 bits, so n must be below 65536.
std::array<uint8_t, 20> V4Fingerprint(const uint8_t* pubBody, size_t n) {
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::array<uint8_t, 20> fp{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) && EVP_DigestUpdate(ctx, head, sizeof head) &&
      EVP_DigestUpdate(ctx, pubBody, n))
    EVP_DigestFinal_ex(ctx, fp.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return fp;
}

void PutMpi(SecretBytes& out, const uint8_t* p, size_t n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  // The length prefix counts bits from the highest set bit, not whole octets. For 00 05 10 the
  // zero is dropped, top falls to 3 for 05, and bits is 8 + 3 = 11, giving 00 0B 05 10. An
  // all-zero or empty number becomes just 00 00.
  size_t bits = 0;
  if (n > 0) {
    // Ends at a set bit because the loop above left a nonzero first octet.
    int top = 8;
    while (!(p[0] & (1u << (top - 1)))) --top;
    bits = (n - 1) * 8 + top;
  }
  PutU16(out, static_cast<uint16_t>(bits));
  PutBytes(out, p, n);
}

void PutPacket(SecretBytes& out, uint8_t tag, const uint8_t* body, size_t n) {
  // The low two bits of an old-format header select the length size: 0, 1 and 2 mean one, two and
  // four octets. A tag 5 body of 300 octets starts 95 01 2C.
  if (tag < 16) {
    if (n < 256) {
      PutU8(out, static_cast<uint8_t>(0x80 | tag << 2));
      PutU8(out, static_cast<uint8_t>(n));
    } else if (n < 65536) {
      PutU8(out, static_cast<uint8_t>(0x80 | tag << 2 | 1));
      PutU16(out, static_cast<uint16_t>(n));
    } else {
      PutU8(out, static_cast<uint8_t>(0x80 | tag << 2 | 2));
      PutU32(out, static_cast<uint32_t>(n));
    }
  } else {
    PutU8(out, static_cast<uint8_t>(0xC0 | tag));
    if (n < 192) {
      PutU8(out, static_cast<uint8_t>(n));
    } else if (n < 8384) {
      // Two-octet lengths cover 192 to 8383 and are stored less 192, which keeps the first octet
      // within 192 to 223. For 1000, 808 is 0x328, so the octets are C3 28.
      PutU8(out, static_cast<uint8_t>(((n - 192) >> 8) + 192));
      PutU8(out, static_cast<uint8_t>(n - 192));
    } else {
      PutU8(out, 0xFF);
      PutU32(out, static_cast<uint32_t>(n));
    }
  }
  PutBytes(out, body, n);
}

uint8_t PeekTag(const uint8_t* data, size_t len) {
  if (len == 0 || !(data[0] & 0x80)) return 0;
  // Bit 6 marks the new format, whose tag is the low six bits. The old format keeps a four-bit tag
  // above the two length bits, so 0x95 yields 5 and 0xD2 yields 18.
  return (data[0] & 0x40) ? (data[0] & 0x3F) : ((data[0] >> 2) & 0x0F);
}

size_t BodyOffset(const uint8_t* data, size_t len) {
  if (PeekTag(data, len) == 0) return 0;
  size_t hdr;
  if (data[0] & 0x40) {
    if (len < 2) return 0;
    uint8_t l0 = data[1];
    hdr = l0 < 192 ? 2 : l0 < 224 ? 3 : l0 == 255 ? 6 : 2;  // 224..254: partial, body follows
  } else {
    constexpr size_t kOld[] = {2, 3, 5, 1};  // one, two, four octets; indeterminate
    hdr = kOld[data[0] & 3];
  }
  return hdr <= len ? hdr : 0;
}

Result<MessageHead> ReadMessageHead(const uint8_t* data, size_t len) {
  MessageHead head;
  size_t pos = 0;
  for (;;) {
    // At the end of the data the remaining length is 0 and PeekTag returns 0, which ends the loop
    // like any other tag that is not skipped or collected.
    uint8_t tag = PeekTag(data + pos, len - pos);
    if (tag != kTagPkesk && tag != kTagSkesk && tag != kTagMarker) {
      head.dataOffset = pos;
      head.dataTag = tag;
      break;
    }
    auto p = ReadPacket(data + pos, len - pos);
    if (!p) return std::unexpected(p.error());
    pos += p->totalLen;
    if (tag != kTagMarker) head.sessionKeys.push_back(*p);
  }
  // Tag 0 at offset 0 means that not even one packet header was found. Any other start without
  // session keys, such as a bare literal packet, counts as OpenPGP that is not encrypted.
  if (head.sessionKeys.empty())
    return Fail(head.dataOffset == 0 && head.dataTag == 0 ? "not an OpenPGP message" : "message is not encrypted");
  return head;
}

Result<PacketView> ReadPacket(const uint8_t* data, size_t len) {
  PacketView v;
  v.tag = PeekTag(data, len);
  if (v.tag == 0) return Fail("malformed packet header");
  size_t hdr = 0, body = 0;
  auto need = [&](size_t n) { return len >= n; };
  if (data[0] & 0x40) {
    if (!need(2)) return Fail("truncated packet header");
    uint8_t l0 = data[1];
    if (l0 < 192) {
      hdr = 2;
      body = l0;
    } else if (l0 < 224) {
      if (!need(3)) return Fail("truncated packet header");
      hdr = 3;
      // Reverses the two-octet form in PutPacket: C3 28 gives (3 << 8) + 40 + 192 = 1000.
      body = ((size_t(l0) - 192) << 8) + data[2] + 192;
    } else if (l0 == 255) {
      if (!need(6)) return Fail("truncated packet header");
      hdr = 6;
      body = size_t(data[2]) << 24 | size_t(data[3]) << 16 | size_t(data[4]) << 8 | data[5];
    } else {
      return Fail("unexpected partial body length");
    }
  } else {
    switch (data[0] & 3) {
      case 0:
        if (!need(2)) return Fail("truncated packet header");
        hdr = 2;
        body = data[1];
        break;
      case 1:
        if (!need(3)) return Fail("truncated packet header");
        hdr = 3;
        body = size_t(data[1]) << 8 | data[2];
        break;
      case 2:
        if (!need(5)) return Fail("truncated packet header");
        hdr = 5;
        body = size_t(data[1]) << 24 | size_t(data[2]) << 16 | size_t(data[3]) << 8 | data[4];
        break;
      default:
        return Fail("unexpected indeterminate packet length");
    }
  }
  // The need checks guarantee hdr <= len, so the subtraction cannot wrap; comparing this way also
  // avoids adding an untrusted length to hdr.
  if (len - hdr < body) return Fail("truncated packet");
  v.body = data + hdr;
  v.bodyLen = body;
  v.totalLen = hdr + body;
  return v;
}

Result<JoinedPacket> ReadJoinedPacket(const uint8_t* data, size_t len) {
  JoinedPacket out;
  out.tag = PeekTag(data, len);
  if (out.tag == 0) return Fail("malformed packet header");
  if (!(data[0] & 0x40)) {
    if ((data[0] & 3) == 3) {
      Append(out.body, data + 1, len - 1);
      out.totalLen = len;
      return out;
    }
    auto p = ReadPacket(data, len);
    if (!p) return std::unexpected(p.error());
    Append(out.body, p->body, p->bodyLen);
    out.totalLen = p->totalLen;
    return out;
  }
  size_t pos = 1;
  for (;;) {
    // Reached again after each partial chunk, since another length must follow one. Data that
    // stops right after a partial chunk is therefore truncated, not complete.
    if (pos >= len) return Fail("truncated packet header");
    const uint8_t l0 = data[pos];
    size_t chunk = 0;
    bool last = true;
    if (l0 < 192) {
      chunk = l0;
      pos += 1;
    } else if (l0 < 224) {
      if (len - pos < 2) return Fail("truncated packet header");
      chunk = ((size_t(l0) - 192) << 8) + data[pos + 1] + 192;
      pos += 2;
    } else if (l0 == 255) {
      if (len - pos < 5) return Fail("truncated packet header");
      chunk = size_t(data[pos + 1]) << 24 | size_t(data[pos + 2]) << 16 | size_t(data[pos + 3]) << 8 | data[pos + 4];
      pos += 5;
    } else {
      // A partial length is a power of two: E9 has low bits 9, so 512 octets follow and then
      // another length octet. Only a length of another form ends the packet.
      chunk = size_t(1) << (l0 & 0x1F);
      last = false;
      pos += 1;
    }
    if (len - pos < chunk) return Fail("truncated packet");
    Append(out.body, data + pos, chunk);
    pos += chunk;
    if (last) break;
  }
  out.totalLen = pos;
  return out;
}

}  // namespace vesk::pgp
