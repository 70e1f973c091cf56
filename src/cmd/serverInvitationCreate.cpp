#include <unistd.h>

#include <cstdio>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/client/config.h"
#include "lib/client/exchange.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/schema.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {
// How long the server keeps the invitation, and the link works.
constexpr int64_t kKeepSeconds = 86400;
}  // namespace

void RunServerInvitationCreate(const Invocation& in) {
  const Args& args = in.args;
  if (args.size() < 2) Fatal("contact name and server UIDs are required");
  client::Identity& me = RequireIdentity();
  std::vector<std::string> servers = SplitServerList(args[1]);
  const std::string& serverUid = servers.front();

  auto octets = client::invitation::Step1InitiatorCreatesInviteeAndTempKey(me, args[0], in.Str("my-nickname"),
                                                                           "I'm your friend !", servers);
  if (!octets) Fatal(octets.error().text());
  vesklib::InvitationInitPayload payload;
  if (auto st = Decode(*octets, payload); !st) Fatal(st.error().text());

  auto request = client::invitation::Step1Post(me, payload.uuid(), serverUid, kKeepSeconds, 4, "");
  if (!request) Fatal(request.error().text());
  if (!*request) Fatal("no pending invitation " + payload.uuid() + " to publish");
  auto srv = RequireIdentity().MessageServers.LoadServer(serverUid);
  if (!srv) Fatal(srv.error().text());
  auto done = client::ExchangeSealed(*srv, **request, client::GetConfig().HttpTimeOut);
  if (!done) Fatal(client::RefusalError(*srv, done.error()).text());
  const vesklib::Invitation& invitation = done->answer.invitation();
  if (invitation.shortcode().empty()) Fatal("the server's answer carries no short code");
  const std::string link = ForTerminal(client::InvitationLink(serverUid, invitation.shortcode()));
  std::printf("%s\n", link.c_str());
  std::fflush(stdout);
  // Whoever fetches the link learns the temporary key that the answer is
  // filed under: claim it before anyone can.
  ClaimContactKey(RequireIdentity(), RequireIdentity().Peers.GetFromInvitationId(payload.uuid()));
  // The link alone stays on standard output, for scripts; the person at the
  // terminal also gets it as a QR code, and what happens next.
  if (::isatty(STDOUT_FILENO) == 1)
    if (auto qr = TerminalQr(link)) std::fputs(qr->c_str(), stderr);
  const int64_t expiry = invitation.expiry() > 0 ? static_cast<int64_t>(invitation.expiry()) : UnixNow() + kKeepSeconds;
  const std::string name = ForTerminal(args[0]);
  fmt::print(stderr,
             "The link works once, until {} (local time). Give it to {} over a channel you trust; they run:\n"
             "  vesk server-invitation get {}\n"
             "Your next vesk run after they answer makes {} a contact.\n",
             LocalTime(static_cast<uint64_t>(expiry)), name, link, name);
}

}  // namespace vesk::cmd
