#include "lib/client/cardsignature.h"

#include "lib/asymcrypt.h"
#include "lib/contactcard.h"

namespace vesk::client {

Status SignCard(vesklib::ContactCard& card, const KeyPair& identity) {
  card.clear_card_signature();
  // Dated at the key's creation: a card handed out again (a repeated accept)
  // is the same file, octet for octet.
  auto sig = SignDetachedAtKeyCreation(identity.Private, CardSignatureStatement(card));
  if (!sig) return Fail("SignCard", sig.error());
  card.set_card_signature(sig->data(), sig->size());
  return {};
}

CardSeal CheckCardSignature(const vesklib::ContactCard& card) {
  if (card.card_signature().empty()) return CardSeal::kUnsigned;
  if (card.contact_public_key().empty()) return CardSeal::kBroken;
  const Bytes sig(card.card_signature().begin(), card.card_signature().end());
  // The owner's clock may run ahead of ours as for anything a contact seals.
  auto st = CheckDetached(card.contact_public_key(), CardSignatureStatement(card), sig, kContactClockAllowance);
  return st ? CardSeal::kSigned : CardSeal::kBroken;
}

Status RefuseChangedCard(const vesklib::ContactCard& card, const std::string& what) {
  if (CheckCardSignature(card) != CardSeal::kBroken) return {};
  return Fail(ErrorKind::kDamaged, what + " (invitation " + card.invitation_id() +
                                       ") was changed after its owner signed it (its servers, perhaps): "
                                       "refused, nothing changed");
}

std::string UnsignedCardWarning(const std::string& whose, const std::string& what) {
  return "warning: " + whose + "'s " + what +
         " is not signed (their client does not sign cards), so a change on the way, to its servers say, "
         "would not show: compare safety numbers with `vesk contact verify " + whose + "`";
}

}  // namespace vesk::client
