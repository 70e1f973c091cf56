/*
 * Applies a confirmation card from the user's file to the identity, the step that ends an
 * invitation on this side. The contact is looked up first, then InvitationStep4 runs on the
 * identity in memory; the save and the success lines follow only when that step succeeded and the
 * contact was still pending.
 */
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/client/cardsignature.h"
#include "lib/client/invitationstate.h"
#include "lib/contactcard.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationFinalize(const Invocation& in) {
  const Args& args = in.args;
  ExchangeFile file = ReadExchangeFileOf(args, "confirmation file is required", ExchangeFileKind::Confirmation);
  const vesklib::ContactCard* card = &file.card;
  client::Identity& id = RequireIdentity();

  client::PeerPtr before = id.Peers.GetFromInvitationId(card->invitation_id());
  // Kept as a plain bool because `before` may point to the very peer the step activates; asked
  // afterwards, a first confirmation would look like a repeated one.
  const bool wasActive = before && !before->InvitationPending();
  if (auto st = client::InvitationStep4(id, *card); !st) Fatal(ForTerminal(st.error().text()));
  if (wasActive) {
    std::printf("Contact %s is already active (invitation id: %s); nothing changed\n",
                ForTerminal(before->Name).c_str(), ForTerminal(card->invitation_id()).c_str());
    return;
  }
  SaveIdentityOrDie(id);
  if (card->card_signature().empty())
    LogLine(ForTerminal(client::UnsignedCardWarning(before ? before->Name : card->name(), "confirmation")));
  WarnLookalike(id, card->name(), card->invitation_id());

  std::printf("Contact %s is now fully activated (invitation id: %s)\n", ForTerminal(card->name()).c_str(),
              ForTerminal(card->invitation_id()).c_str());
  std::printf("You can start chatting!\n");
}

}  // namespace vesk::cmd
