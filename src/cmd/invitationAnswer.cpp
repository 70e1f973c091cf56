#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitationFiles.h"
#include "cmd/log.h"
#include "lib/client/invitationstate.h"
#include "lib/contactcard.h"
#include "lib/invitationinitpayload.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationAnswer(const Args& args, const InvitationAnswerFlags& flags) {
  Bytes content = ReadExchangeFile(args, "invitation file is required");
  client::Identity& id = RequireIdentity();
  auto payload = NewInvitationInitPayloadFromCompressed(content);
  if (!payload) Fatal("not a valid invitation file: " + payload.error().text());

  std::vector<std::string> servers = args.size() > 1 ? SplitServerList(args[1]) : std::vector<std::string>{};
  std::string myName = flags.myNickname.empty() ? id.Nickname : flags.myNickname;
  std::string contact = flags.contactNickname.empty() ? payload->name() : flags.contactNickname;

  auto peer = client::InvitationStep2(id, myName, contact, servers, *payload);
  if (!peer) Fatal(peer.error().text());
  SaveIdentityOrDie(id);

  vesklib::ContactCard card = (*peer)->GetMyContact();
  std::string base = ExchangeFileBase(myName, contact);
  if (flags.output == "qr") {
    if (auto st = WriteQr(card, base + ".png"); !st) FailExchangeWrite(id, *peer, st.error());
    std::printf("QR code %s.png created\n", base.c_str());
  } else {
    if (auto st = WriteCompressed(card, base + ".vkiv"); !st) FailExchangeWrite(id, *peer, st.error());
    std::printf("Vesk reply %s.vkiv created\n", base.c_str());
  }
  std::printf("Send this file to %s.\n", ForTerminal(contact).c_str());
  std::printf("When they confirm, run: vesk invitation finalize <their_confirmation_file>\n");
}

}  // namespace vesk::cmd
