/*
 * Answers an invitation file: makes the contact from it, saves the identity and writes our own
 * contact card as the reply, a .vkiv file or a QR code. If the card cannot be written, the new
 * contact is removed and the run ends. The warnings and the claim of the contact's key come only
 * once the reply exists.
 */
#include <cstdio>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "cmd/serverArgs.h"
#include "lib/client/invitationstate.h"
#include "lib/contactcard.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationAnswer(const Invocation& in) {
  const Args& args = in.args;
  ExchangeFile file = ReadExchangeFileOf(args, "invitation file is required", ExchangeFileKind::Invitation);
  const vesklib::InvitationInitPayload* payload = &file.payload;
  client::Identity& id = RequireIdentity();

  std::vector<std::string> servers;
  // The server list is optional. Without it servers stays empty, the contact is made all the same,
  // and WarnNoServer speaks up at the end.
  if (args.size() > 1) {
    auto resolved = ResolveServers(id, SplitServerList(args[1]));
    if (!resolved) Fatal(resolved.error().text());
    servers = std::move(*resolved);
  }
  std::string myName = in.Str("my-nickname").empty() ? id.Nickname : in.Str("my-nickname");
  // By default the contact gets the name the inviter wrote into the file, so this text can come
  // from the other side.
  std::string contact = in.Str("contact-nickname").empty() ? payload->name() : in.Str("contact-nickname");

  auto peer = client::InvitationStep2(id, myName, contact, servers, *payload);
  if (!peer) Fatal(peer.error().text());
  SaveIdentityOrDie(id);

  vesklib::ContactCard card = (*peer)->GetMyContact(id.MessageServers);
  std::string base = ExchangeFileBase(myName, contact);
  if (WantsQrOutput(in)) {
    if (auto st = WriteQr(card, base + ".png"); !st) FailExchangeWrite(id, *peer, st.error());
    std::printf("QR code %s.png created\n", ForTerminal(base).c_str());
  } else {
    if (auto st = WriteCompressed(card, base + ".vkiv"); !st) FailExchangeWrite(id, *peer, st.error());
    std::printf("Vesk reply %s.vkiv created\n", ForTerminal(base).c_str());
  }
  std::printf("Send this file to %s.\n", ForTerminal(contact).c_str());
  std::printf("When they confirm, run: vesk invitation finalize <their_confirmation_file>\n");
  if (servers.empty()) WarnNoServer(contact, "vesk invitation answer " + args[0] + " <server>");
  WarnLookalike(id, contact, payload->uuid());
  ClaimContactKey(id, *peer);
}

}  // namespace vesk::cmd
