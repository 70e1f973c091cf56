#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/client/config.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/http.h"
#include "lib/schema.h"

namespace vesk::cmd {

void RunServerInvitationCreate(const Invocation& in) {
  const Args& args = in.args;
  if (args.size() < 2) Fatal("contact name and server UIDs are required");
  RequireIdentity();
  std::vector<std::string> servers = SplitServerList(args[1]);
  const std::string& serverUid = servers.front();

  auto octets = client::invitation::Step1InitiatorCreatesInviteeAndTempKey(args[0], in.Str("my-nickname"),
                                                                           "I'm your friend !", servers);
  if (!octets) Fatal(octets.error().text());
  vesklib::InvitationInitPayload payload;
  if (auto st = Decode(*octets, payload); !st) Fatal(st.error().text());

  auto request = client::invitation::Step1Post(payload.uuid(), serverUid, 86400, 4, "");
  if (!request) Fatal(request.error().text());
  if (!*request) Fatal("no pending invitation " + payload.uuid() + " to publish");
  auto answer = HttpPostMessage(serverUid, **request, client::GetConfig().HttpTimeOut);
  if (!answer) Fatal(answer.error().text());
  auto invitation = client::invitation::Step1ReadResponse(serverUid, *answer);
  if (!invitation) Fatal(invitation.error().text());
  if (invitation->shortcode().empty()) Fatal("the server's answer carries no short code");
  std::printf("%s\n", client::InvitationLink(serverUid, invitation->shortcode()).c_str());
}

}  // namespace vesk::cmd
