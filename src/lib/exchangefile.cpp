#include "lib/exchangefile.h"

#include <algorithm>

#include "lib/contactcard.h"
#include "lib/invitationinitpayload.h"

namespace vesk {

ExchangeFile ClassifyExchangeFile(const Bytes& compact) {
  ExchangeFile out;
  auto card = NewContactCardFromCompressed(compact);
  // A card whose name looks like an invitation id reads as an invitation
  // too; an invitation has no invitation_id of its own, a card does.
  if (!card || card->invitation_id().empty()) {
    if (auto payload = NewInvitationInitPayloadFromCompressed(compact)) {
      const std::string& uuid = payload->uuid();
      if (uuid.size() == 36 && std::count(uuid.begin(), uuid.end(), '-') == 4) {
        out.kind = ExchangeFileKind::Invitation;
        out.payload = std::move(*payload);
        return out;
      }
    }
  }
  if (!card) return out;
  out.kind = card->dr_root_key().empty() ? ExchangeFileKind::Answer : ExchangeFileKind::Confirmation;
  out.card = std::move(*card);
  return out;
}

ExchangeFileKind ExchangeFileKindOf(const Bytes& compact) { return ClassifyExchangeFile(compact).kind; }

const char* ExchangeFileKindName(ExchangeFileKind kind) {
  switch (kind) {
    case ExchangeFileKind::Invitation: return "invitation";
    case ExchangeFileKind::Answer: return "answer";
    case ExchangeFileKind::Confirmation: return "confirmation";
    case ExchangeFileKind::Unknown: break;
  }
  return "unknown";
}

}  // namespace vesk
