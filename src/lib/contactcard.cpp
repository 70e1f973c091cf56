/*
 * Builds the octet strings that are hashed or signed for a contact card, and converts cards to
 * compact octets, files, pictures and packets. The signed statement is put together from
 * length-prefixed fields by two small helpers. The compact conversions go through lib/compact,
 * while the picture is drawn from the uncompressed encoding.
 */
#include "lib/contactcard.h"

#include <cmath>

#include "lib/buffersplit.h"
#include "lib/compact.h"
#include "lib/png.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/sha.h"

namespace vesk {

Bytes ReplyDigest(std::string_view invitationId, std::string_view identityKey, std::string_view encryptionKey,
                  std::string_view lookupKey) {
  // Both sides must build this text octet for octet, so the title, the order of the parts and the
  // newline after each one, the last included, are fixed.
  std::string statement = "vesk reply digest 1\n";
  for (std::string_view part : {invitationId, identityKey, encryptionKey, lookupKey}) {
    statement.append(part);
    statement += '\n';
  }
  return Sha256(statement);
}

namespace {

void AppendLength(Bytes& out, size_t length) {
  const auto n = static_cast<uint32_t>(length);
  // Highest octet first: a length of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

// The length in front keeps field borders distinct: "ab" then "c" gives other octets than "a" then
// "bc". An empty value still adds its four zero octets.
void AppendField(Bytes& out, std::string_view value) {
  AppendLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

// Signer and verifier must produce the same octets, so changing the title, the field order or a
// field's form makes existing signatures fail.
Bytes CardSignatureStatement(const vesklib::ContactCard& card) {
  static constexpr std::string_view kTitle = "vesk card signature 1\n";
  Bytes out(kTitle.begin(), kTitle.end());
  for (std::string_view field : {card.name(), card.contact_public_key(), card.encryption_public_key(),
                                 card.lookup_public_key(), card.symetric_key()})
    AppendField(out, field);
  AppendField(out, std::to_string(card.version()));
  for (std::string_view field :
       {card.invitation_id(), card.invitation_message(), card.dr_root_key(), card.dr_public_key(), card.reply_digest()})
    AppendField(out, field);
  // The count has octets of its own, so no server's fields can pass for the card's.
  AppendLength(out, card.pull_servers_size());
  for (const auto& sc : card.pull_servers())
    for (std::string_view field :
         {sc.name(), sc.description(), sc.public_key(), sc.url(), sc.login(), sc.password(), sc.signature()})
      AppendField(out, field);
  return out;
}

Result<Bytes> Serialize(const vesklib::ContactCard& card) { return Encode(card); }

Result<Bytes> Compress(const vesklib::ContactCard& card) { return CompressMessage(card); }

Result<vesklib::ContactCard> NewContactCardFromCompressed(const Bytes& compact) {
  vesklib::ContactCard card;
  if (auto st = DecompressInto(compact, card); !st) return std::unexpected(st.error());
  return card;
}

Status WriteCompressed(const vesklib::ContactCard& card, const std::string& file) {
  return WriteCompressedMessage(card, file);
}

Status WriteQr(const vesklib::ContactCard& card, const std::string& file) { return WriteQrMessage(card, file); }

Status WritePng(const vesklib::ContactCard& card, const std::string& file) {
  auto raw = Encode(card);
  if (!raw) return std::unexpected(raw.error());
  // Adding 1 after rounding down always leaves room for the data: 100 octets give sqrt(33.3) =
  // 5.77, so side 6, whose 36 pixels hold 108 octets. An empty encoding gives a single black
  // pixel.
  auto side = static_cast<uint32_t>(std::floor(std::sqrt(static_cast<double>(raw->size()) / 3.0))) + 1;
  size_t pixels = static_cast<size_t>(side) * side;
  Bytes rgba(pixels * 4, 0);
  for (size_t i = 0; i < pixels; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // Data octets are counted three to a pixel but the buffer has four, so octet 4 (pixel 1,
      // green) lands at rgba[5].
      size_t at = 3 * i + c;
      if (at < raw->size()) rgba[4 * i + c] = (*raw)[at];
    }
    rgba[4 * i + 3] = 255;
  }
  auto png = EncodeRgbaPng(side, side, rgba);
  if (!png) return std::unexpected(png.error());
  return WriteFileAtomic(file, *png, kExchangeFileMode);
}

Result<std::vector<Bytes>> Split(const vesklib::ContactCard& card, uint8_t parts) {
  auto compact = Compress(card);
  if (!compact) return std::unexpected(compact.error());
  return BufferSplit(*compact, parts);
}

void AddUrls(vesklib::ContactCard& card, const std::vector<std::string>& urls) {
  for (const auto& url : urls) *card.add_pull_servers() = ServerFromUrl(url);
}

}  // namespace vesk
