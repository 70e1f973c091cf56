/*
 * Turns each public key into 30 decimal digits by iterated SHA-512 over the body of its first
 * OpenPGP packet, and joins the digits of two keys into one number. The peer form checks that the
 * contact is complete, then goes the same way. Errors come back with the side that failed named
 * where there are two keys. Grouping is separate and works on digits already made.
 */
#include "lib/client/safetynumber.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "lib/pgp/packet.h"
#include "lib/util/encoding.h"

namespace vesk::client {

namespace {

constexpr std::string_view kPrefix = "vesk safety number 1\n";
constexpr int kRounds = 5120;
// Version, creation time and algorithm: a key packet has at least these.
constexpr size_t kMinBody = 6;
// Far above any real public key packet; it bounds what 5120 rounds may cost
// when a record holds something hostile.
constexpr size_t kMaxBody = 8192;

Result<std::string> keyDigits(std::string_view keyText) {
  auto raw = Base64Decode(keyText);
  if (!raw) return Fail(ErrorKind::kDamaged, "not Base64: " + raw.error().text());
  auto packet = pgp::ReadPacket(raw->data(), raw->size());
  if (!packet) return Fail(ErrorKind::kDamaged, "not an OpenPGP key: " + packet.error().text());
  if (packet->tag != pgp::kTagPublicKey)
    return Fail(ErrorKind::kDamaged, fmt::format("first packet has tag {}, not a public key", packet->tag));
  if (packet->bodyLen < kMinBody || packet->bodyLen > kMaxBody)
    return Fail(ErrorKind::kDamaged, fmt::format("public key packet of {} octets", packet->bodyLen));

  // One buffer holds what each round hashes: the previous digest, then the body.
  const size_t n = packet->bodyLen;
  // The front must fit the 21-octet prefix in the first round and a 64-octet digest in later ones,
  // so the buffer is 64 + n.
  Bytes buf(std::max(kPrefix.size(), size_t{SHA512_DIGEST_LENGTH}) + n);
  std::memcpy(buf.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(buf.data() + kPrefix.size(), packet->body, n);
  std::array<uint8_t, SHA512_DIGEST_LENGTH> h{};
  SHA512(buf.data(), kPrefix.size() + n, h.data());
  // The body moves from offset 21 to 64 only after the first hash, since this copy overwrites what
  // that hash reads.
  std::memcpy(buf.data() + SHA512_DIGEST_LENGTH, packet->body, n);
  // Starts at 1 because the prefixed hash above is the first of the 5120.
  for (int round = 1; round < kRounds; ++round) {
    std::memcpy(buf.data(), h.data(), h.size());
    SHA512(buf.data(), SHA512_DIGEST_LENGTH + n, h.data());
  }

  std::string out;
  for (size_t chunk = 0; chunk < 6; ++chunk) {
    uint64_t v = 0;
    // Five octets, big-endian, make a 40-bit value: 00 00 01 86 a7 is 100007, which gives "00007".
    // Only the first 30 digest octets are used.
    for (size_t i = 0; i < 5; ++i) v = v << 8 | h[chunk * 5 + i];
    out += fmt::format("{:05}", v % 100000);
  }
  return out;
}

}  // namespace

Result<std::string> KeySafetyDigits(std::string_view keyText) {
  auto digits = keyDigits(keyText);
  if (!digits) return Fail("safety number", digits.error());
  return digits;
}

Result<std::string> SafetyNumber(std::string_view ourKey, std::string_view theirKey) {
  auto ours = keyDigits(ourKey);
  if (!ours) return Fail("safety number: our key", ours.error());
  auto theirs = keyDigits(theirKey);
  if (!theirs) return Fail("safety number: contact's key", theirs.error());
  // Both halves have 30 digits, so text order is numeric order and swapped arguments give the same
  // result.
  return std::min(*ours, *theirs) + std::max(*ours, *theirs);
}

Result<std::string> PeerSafetyNumber(const Peer& peer) {
  if (peer.InvitationPending() || !peer.MyIdentity || peer.MyIdentity->Public.empty())
    return Fail(ErrorKind::kNotFound, "safety number: the invitation is not complete");
  return SafetyNumber(peer.MyIdentity->Public, peer.ContactPublicKey);
}

std::string GroupSafetyNumber(std::string_view digits) {
  std::string out;
  // A short last group is kept: "1234567" gives "12345 67".
  for (size_t i = 0; i < digits.size(); i += 5) {
    if (i) out += ' ';
    out += digits.substr(i, 5);
  }
  return out;
}

}  // namespace vesk::client
