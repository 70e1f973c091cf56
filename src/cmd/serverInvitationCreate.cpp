#include <cstdio>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/client/config.h"
#include "lib/client/exchange.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/schema.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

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

  auto request = client::invitation::Step1Post(me, payload.uuid(), serverUid, 86400, 4, "");
  if (!request) Fatal(request.error().text());
  if (!*request) Fatal("no pending invitation " + payload.uuid() + " to publish");
  auto srv = RequireIdentity().MessageServers.LoadServer(serverUid);
  if (!srv) Fatal(srv.error().text());
  auto done = client::ExchangeSealed(*srv, **request, client::GetConfig().HttpTimeOut);
  if (!done) Fatal(client::RefusalError(*srv, done.error()).text());
  const vesklib::Invitation& invitation = done->answer.invitation();
  if (invitation.shortcode().empty()) Fatal("the server's answer carries no short code");
  std::printf("%s\n", ForTerminal(client::InvitationLink(serverUid, invitation.shortcode())).c_str());
  // Whoever fetches the link learns the temporary key that the answer is
  // filed under: claim it before anyone can.
  ClaimContactKey(RequireIdentity(), RequireIdentity().Peers.GetFromInvitationId(payload.uuid()));
}

}  // namespace vesk::cmd
