// Telling exchange files apart (used by `invitation check`): a
// compact form is an invitation when it decodes as an InvitationInitPayload
// whose uuid is 36 octets with exactly four "-"; otherwise an answer or a
// confirmation when it decodes as a ContactCard, without or with dr_root_key;
// otherwise unknown. The payload test comes first because a card also decodes
// as a payload (its name lands in uuid). Pure, thread-safe.
#pragma once

#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk {

enum class ExchangeFileKind { Invitation, Answer, Confirmation, Unknown };

// The kind and the record decoded for it (payload for Invitation, card for
// Answer and Confirmation; both left empty for Unknown).
struct ExchangeFile {
  ExchangeFileKind kind = ExchangeFileKind::Unknown;
  vesklib::InvitationInitPayload payload;
  vesklib::ContactCard card;
};

ExchangeFile ClassifyExchangeFile(const Bytes& compact);
ExchangeFileKind ExchangeFileKindOf(const Bytes& compact);
// "invitation", "answer", "confirmation", "unknown".
const char* ExchangeFileKindName(ExchangeFileKind kind);

}  // namespace vesk
