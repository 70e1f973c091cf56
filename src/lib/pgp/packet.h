// Minimal OpenPGP (RFC 4880) packet framing: the writer used to assemble our
// key packets and session-key packets, and a reader for the leading packets of
// a message. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

// Packet tags.
inline constexpr uint8_t kTagPkesk = 1;
inline constexpr uint8_t kTagSignature = 2;
inline constexpr uint8_t kTagSkesk = 3;
inline constexpr uint8_t kTagSecretKey = 5;
inline constexpr uint8_t kTagPublicKey = 6;
inline constexpr uint8_t kTagSecretSubkey = 7;
inline constexpr uint8_t kTagSed = 9;
inline constexpr uint8_t kTagMarker = 10;
inline constexpr uint8_t kTagLiteral = 11;
inline constexpr uint8_t kTagUserId = 13;
inline constexpr uint8_t kTagPublicSubkey = 14;
inline constexpr uint8_t kTagSeipd = 18;
inline constexpr uint8_t kTagAead = 20;

// Algorithm identifiers.
inline constexpr uint8_t kPkEcdh = 18;
inline constexpr uint8_t kPkEddsa = 22;
inline constexpr uint8_t kHashSha256 = 8;
inline constexpr uint8_t kHashSha512 = 10;
inline constexpr uint8_t kCipherAes256 = 9;

void PutU8(SecretBytes& out, uint8_t v);
void PutU16(SecretBytes& out, uint16_t v);
void PutU32(SecretBytes& out, uint32_t v);
inline void PutBytes(SecretBytes& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
// A multiprecision integer from big-endian octets, leading zero octets dropped.
void PutMpi(SecretBytes& out, const uint8_t* p, size_t n);
// A whole packet: the header (old format, as GnuPG writes keys, for tags below
// 16; new format otherwise) and the body.
void PutPacket(SecretBytes& out, uint8_t tag, const uint8_t* body, size_t n);
inline void PutPacket(SecretBytes& out, uint8_t tag, const SecretBytes& body) {
  PutPacket(out, tag, body.data(), body.size());
}

// The fingerprint of a version 4 key: SHA-1 over 0x99, the two-octet length
// of the public key packet body and the body.
std::array<uint8_t, 20> V4Fingerprint(const uint8_t* pubBody, size_t n);

struct PacketView {
  uint8_t tag = 0;
  const uint8_t* body = nullptr;
  size_t bodyLen = 0;
  size_t totalLen = 0;  // header + body
};

// The tag of the packet starting at data (0 when the first octet is not a packet header).
uint8_t PeekTag(const uint8_t* data, size_t len);
// Where the body of the packet starting at data begins, whatever its length
// encoding (partial and indeterminate included); 0 when the header is cut short.
size_t BodyOffset(const uint8_t* data, size_t len);
// The packet starting at data. Fails when it is truncated or uses partial
// body lengths (which only data packets may use).
Result<PacketView> ReadPacket(const uint8_t* data, size_t len);

// A packet whose body may come in partial lengths (as data packets written
// as a stream do), joined into one buffer; an old-format indeterminate length
// runs to the end of the data.
struct JoinedPacket {
  uint8_t tag = 0;
  SecretBytes body;
  size_t totalLen = 0;  // octets the packet takes in the data
};
Result<JoinedPacket> ReadJoinedPacket(const uint8_t* data, size_t len);

// The front of an encrypted message: its session key packets (PKESK, SKESK;
// marker packets skipped) and where the encrypted data packet starts.
struct MessageHead {
  std::vector<PacketView> sessionKeys;
  size_t dataOffset = 0;
  uint8_t dataTag = 0;  // the tag found there (0: none)
};
// Fails when the data does not start with session key packets (not OpenPGP,
// or not encrypted) or one of them is malformed.
Result<MessageHead> ReadMessageHead(const uint8_t* data, size_t len);

}  // namespace vesk::pgp
