/*
 * Takes the reply to one of our invitations, completes our side of the contact and writes the
 * confirmation that the other side finalizes. Control runs from the name check through
 * InvitationStep3 and the save to the output file, and the contact's key is claimed last. The save
 * comes before the file, so that no confirmation is handed out for a contact this identity has not
 * kept.
 */
#include <cstdio>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/confirm.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/client/cardsignature.h"
#include "lib/client/invitationstate.h"
#include "lib/contactcard.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// An invitation file may reach someone else, who answers it first: the reply
// then presents a name other than the one invited. The contact keeps the
// invited name, so say who answered before it does.
void WarnOtherAnswerer(const Invocation& in, client::Identity& id, const vesklib::ContactCard& card) {
  client::PeerPtr invited = id.Peers.GetFromInvitationId(card.invitation_id());
  // Nothing to say when no contact belongs to the invitation, when it is no longer pending, or
  // when the names agree.
  if (!invited || !invited->InvitationPending() || card.name() == invited->Name) return;
  const std::string answerer = ForTerminal(card.name()), name = ForTerminal(invited->Name);
  LogLine(answerer + " answered your invitation for " + name + "; compare safety numbers with `vesk contact verify " +
          name + "`");
  // The question is asked only at a terminal and without --yes; otherwise the log line above is
  // the only notice and the run goes on.
  if (!in.Bool("yes") && AtTerminal() && !Confirm("Accept " + answerer + "'s answer as your contact " + name + "?"))
    Fatal("invitation accept: not confirmed, nothing changed");
}

}  // namespace

void RunInvitationAccept(const Invocation& in) {
  const Args& args = in.args;
  ExchangeFile file = ReadExchangeFileOf(args, "reply file is required", ExchangeFileKind::Answer);
  const vesklib::ContactCard* card = &file.card;
  client::Identity& id = RequireIdentity();

  // Has to run before InvitationStep3: it looks at the contact while it is still pending, and a
  // refusal then ends the run with nothing changed.
  WarnOtherAnswerer(in, id, *card);
  auto step = client::InvitationStep3(id, *card);
  if (!step) Fatal(ForTerminal(step.error().text()));
  SaveIdentityOrDie(id);
  if (card->card_signature().empty()) LogLine(ForTerminal(client::UnsignedCardWarning(step->peer->Name, "reply")));

  // Uses the name on the card, which may differ from the invited one. The suffix keeps the file
  // apart from the invitation's, which is built from two names in the same way: "Ann-Bob.vkiv" and
  // "Ann-Bob-step3.vkiv".
  std::string base = ExchangeFileBase(id.Nickname, card->name(), "-step3");
  const std::string invitationId = ForTerminal(card->invitation_id());
  if (WantsQrOutput(in)) {
    if (auto st = WriteQr(step->myCard, base + ".png"); !st) Fatal(st.error().text());
    std::printf("QR code %s.png created (invitation id: %s)\n", ForTerminal(base).c_str(), invitationId.c_str());
  } else {
    if (auto st = WriteCompressed(step->myCard, base + ".vkiv"); !st) Fatal(st.error().text());
    std::printf("Vesk confirmation %s.vkiv created (invitation id: %s)\n", ForTerminal(base).c_str(),
                invitationId.c_str());
  }
  std::printf("Send this file to %s to complete the setup.\n", ForTerminal(card->name()).c_str());
  std::printf("When they finalize it, the contact will be fully activated.\n");
  WarnLookalike(id, card->name(), card->invitation_id());
  ClaimContactKey(id, id.Peers.GetFromInvitationId(card->invitation_id()));
}

}  // namespace vesk::cmd
