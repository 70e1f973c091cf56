/*
 * Starts an exchange: makes a contact under the given name through InvitationStep1, saves the
 * identity and writes the invitation as a .vkiv file or a QR code. If that file cannot be written,
 * the contact is removed and the run ends. The contact name is required; servers, own nickname and
 * message are optional.
 */
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "cmd/serverArgs.h"
#include "lib/invitationinitpayload.h"
#include "lib/client/invitationstate.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitationCreate(const Invocation& in) {
  const Args& args = in.args;
  if (args.empty()) Fatal("contact name is required");
  client::Identity& id = RequireIdentity();
  const std::string& contact = args[0];
  // An empty --my-nickname counts as not given, and so does an empty --message below.
  std::string myName = in.Str("my-nickname").empty() ? id.Nickname : in.Str("my-nickname");
  std::vector<std::string> servers;
  if (args.size() > 1) {
    // Each piece between commas is looked up, and a failure ends the run before any contact is
    // made.
    auto resolved = ResolveServers(id, SplitServerList(args[1]));
    if (!resolved) Fatal(resolved.error().text());
    servers = std::move(*resolved);
  }
  std::string message = in.Str("message").empty() ? "I'm your friend !" : in.Str("message");

  auto step = client::InvitationStep1(id, myName, contact, servers, message);
  if (!step) Fatal(step.error().text());
  // Saved before the invitation is written, so that a reply to it finds its contact in a later
  // run.
  SaveIdentityOrDie(id);

  std::string base = ExchangeFileBase(myName, contact);
  if (WantsQrOutput(in)) {
    if (auto st = WriteQr(step->payload, base + ".png"); !st) FailExchangeWrite(id, step->peer, st.error());
    std::printf("QR code %s.png created (invitation id: %s)\n", ForTerminal(base).c_str(), step->peer->InvitationId.c_str());
  } else {
    if (auto st = WriteCompressed(step->payload, base + ".vkiv"); !st) FailExchangeWrite(id, step->peer, st.error());
    std::printf("Vesk invitation %s.vkiv created (invitation id: %s)\n", ForTerminal(base).c_str(),
                step->peer->InvitationId.c_str());
  }
  std::printf("Send this file to %s and wait for their reply.\n", ForTerminal(contact).c_str());
  std::printf("When you receive their reply, run: vesk invitation accept <reply_file>\n");
  if (servers.empty()) WarnNoServer(contact, "vesk invitation create " + contact + " <server>");
}

}  // namespace vesk::cmd
