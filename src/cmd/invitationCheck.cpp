/*
 * Tells what an exchange file is, who it is from and which command takes it next. It only reads
 * the file: no identity is needed and none is changed.
 */
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/contactcard.h"
#include "lib/exchangefile.h"
#include "lib/invitationinitpayload.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationCheck(const Invocation& in) {
  const Args& args = in.args;
  Bytes content = ReadExchangeFile(args, "invitation file is required");
  const std::string& path = args[0];

  // Decoding as an invitation is not enough: the kind must agree as well, or the content goes on
  // to be tried as a contact card.
  if (auto payload = NewInvitationInitPayloadFromCompressed(content);
      payload && ExchangeFileKindOf(content) == ExchangeFileKind::Invitation) {
    std::printf("Type       : invitation (STEP_1)\n");
    std::printf("From       : %s\n", ForTerminal(payload->name()).c_str());
    std::printf("Message    : %s\n", ForTerminal(payload->invitation_message(), TerminalLines::kMany).c_str());
    std::printf("Invitation : %s\n", ForTerminal(payload->uuid()).c_str());
    std::printf("\nTo answer, run: vesk invitation answer %s\n", path.c_str());
    return;
  }
  auto card = NewContactCardFromCompressed(content);
  if (!card) Fatal("unknown file format \u2014 not a valid .vkiv file");
  std::printf("Type       : contact card\n");
  std::printf("From       : %s\n", ForTerminal(card->name()).c_str());
  std::printf("Invitation : %s\n", ForTerminal(card->invitation_id()).c_str());
  // A root key on the card marks a confirmation, which is finalized; a card without one is a
  // reply, which is accepted.
  if (!card->dr_root_key().empty())
    std::printf("\nTo finalize, run: vesk invitation finalize %s\n", path.c_str());
  else
    std::printf("\nTo accept, run: vesk invitation accept %s\n", path.c_str());
}

}  // namespace vesk::cmd
