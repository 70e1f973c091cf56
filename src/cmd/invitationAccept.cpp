#include <cstdio>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/client/invitationstate.h"
#include "lib/contactcard.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationAccept(const Invocation& in) {
  const Args& args = in.args;
  Bytes content = ReadExchangeFile(args, "reply file is required");
  client::Identity& id = RequireIdentity();
  auto card = NewContactCardFromCompressed(content);
  if (!card) Fatal("not a valid contact card file: " + card.error().text());

  auto step = client::InvitationStep3(id, *card);
  if (!step) Fatal(step.error().text());
  SaveIdentityOrDie(id);

  std::string base = ExchangeFileBase(id.Nickname, card->name(), "-step3");
  const std::string invitationId = ForTerminal(card->invitation_id());
  if (WantsQrOutput(in)) {
    if (auto st = WriteQr(step->myCard, base + ".png"); !st) Fatal(st.error().text());
    std::printf("QR code %s.png created (invitation id: %s)\n", base.c_str(), invitationId.c_str());
  } else {
    if (auto st = WriteCompressed(step->myCard, base + ".vkiv"); !st) Fatal(st.error().text());
    std::printf("Vesk confirmation %s.vkiv created (invitation id: %s)\n", base.c_str(), invitationId.c_str());
  }
  std::printf("Send this file to %s to complete the setup.\n", ForTerminal(card->name()).c_str());
  std::printf("When they finalize it, the contact will be fully activated.\n");
  ClaimContactKey(id, id.Peers.GetFromInvitationId(card->invitation_id()));
}

}  // namespace vesk::cmd
