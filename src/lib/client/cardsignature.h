// The signature that binds a contact card we hand over to the key it
// introduces: whoever carries the card (a file, a QR image, a server) cannot
// change a field of it, a pull server say, without the change showing, short
// of replacing the keys too, which safety numbers reveal. The octets are in
// lib/contactcard.h CardSignatureStatement and docs/card-signature.md.
// Pure functions, safe from several threads.
#pragma once

#include "lib/error.h"
#include "lib/keypair.h"
#include "messages.pb.h"

namespace vesk::client {

// Sets card_signature: a detached signature by `identity` (the card's
// contact_public_key pair) over the card's other fields.
Status SignCard(vesklib::ContactCard& card, const KeyPair& identity);

enum class CardSeal {
  kSigned,    // signed by its contact_public_key over what it holds
  kUnsigned,  // no signature: a client that does not sign made it
  kBroken,    // a signature that does not hold: changed after it was made
};

// Judges a received card's signature.
CardSeal CheckCardSignature(const vesklib::ContactCard& card);

// Refuses a broken card; `what` names it for the user ("the reply to your
// invitation for Bob"). Fails with kDamaged.
Status RefuseChangedCard(const vesklib::ContactCard& card, const std::string& what);

// The warning for a card taken without a signature; `whose` is the contact's
// name as we know it, `what` "reply" or "confirmation".
std::string UnsignedCardWarning(const std::string& whose, const std::string& what);

}  // namespace vesk::client
