// Operations on the wire ContactCard: its compact form, exchange
// file, QR image, picture, packets and pull servers. Errors of the codec,
// gzip, QR encoder and file system are returned unchanged.
// Thread-safe for distinct cards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/servercard.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk {

// What a confirmation (the initiator's step-3 card, field reply_digest)
// carries of the reply it answers, so that an invitee refuses a confirmation
// made for someone else's reply to the same invitation: SHA-256 of
//   "vesk reply digest 1\n" invitation_id "\n" contact_public_key "\n"
//   encryption_public_key "\n" lookup_public_key "\n"
// of that reply (the invitee's keys, in key text form).
Bytes ReplyDigest(std::string_view invitationId, std::string_view identityKey, std::string_view encryptionKey,
                  std::string_view lookupKey);

// The octets a card's card_signature covers (docs/card-signature.md): the
// line "vesk card signature 1\n", then name, contact_public_key,
// encryption_public_key, lookup_public_key, symetric_key, version (decimal),
// invitation_id, invitation_message, dr_root_key, dr_public_key and
// reply_digest, each as a 4-octet big-endian length and its octets, then the
// number of pull servers in 4 octets and, for each, its name, description,
// public_key, url, login, password and signature the same way. Every field
// but the signature itself, so no field can change unseen.
Bytes CardSignatureStatement(const vesklib::ContactCard& card);

// The encoded card.
Result<Bytes> Serialize(const vesklib::ContactCard& card);
// The compact form: encoded, then gzip level 9.
Result<Bytes> Compress(const vesklib::ContactCard& card);
// A new card from a compact form; gzip and decoding errors unchanged.
Result<vesklib::ContactCard> NewContactCardFromCompressed(const Bytes& compact);
// The compact form to file (".vkiv"), atomically, mode 0600 when new.
Status WriteCompressed(const vesklib::ContactCard& card, const std::string& file);
// The compact form as a QR-code PNG to file, atomically, mode 0600 when new.
Status WriteQr(const vesklib::ContactCard& card, const std::string& file);
// The encoded card as a picture: s x s RGBA pixels, s = floor(sqrt(n / 3)) + 1
// for n octets, three octets per pixel as red, green, blue (alpha 255), row by
// row; what is past the data is black. Atomically, mode 0600 when new (the
// card may hold secrets). Nothing reads such pictures back.
Status WritePng(const vesklib::ContactCard& card, const std::string& file);
// The compact form cut into packets (BufferSplit).
Result<std::vector<Bytes>> Split(const vesklib::ContactCard& card, uint8_t parts);
// Appends ServerFromUrl(url) to pull_servers for each url in order; no dedup.
void AddUrls(vesklib::ContactCard& card, const std::vector<std::string>& urls);

}  // namespace vesk
