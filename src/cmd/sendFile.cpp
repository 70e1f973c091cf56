#include <string>

#include <fmt/format.h>

#include "cmd/advice.h"
#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/serverArgs.h"
#include "cmd/send.h"
#include "cmd/verified.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/servermessage.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// "image://<base name>" for the picture extensions (letter case counts), else "file://<base name>".
std::string fileMessageText(const std::string& path) {
  const bool image = path.ends_with(".jpg") || path.ends_with(".jpeg") || path.ends_with(".png") ||
                     path.ends_with(".gif");
  return std::string(image ? "image" : "file") + "://" + BaseName(path);
}

}  // namespace

void RunSendFile(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  RequireContactStore(me);
  if (args.size() < 2) Fatal("sendFile needs a contact and a file name");
  const std::string& name = args[0];
  const std::string& path = args[1];

  client::PeerPtr peer = me.Peers.GetActiveFromName(name);
  if (!peer) ContactNotFound(me, name);
  WarnIfKeysChanged(*peer);
  if (peer->ContactPullServers.empty()) FatalWithHint(fmt::format("contact {} has no pull servers configured", ForTerminal(name)),
                  NoServerHint(name));
  auto srv = me.MessageServers.LoadServer(peer->ContactPullServers.front());
  if (!srv) Fatal(srv.error().text());

  auto out = client::helpers::StoreAndSealFile(RequireContext(), peer, fileMessageText(path), path, *srv);
  if (!out) FatalWithHint(fmt::format("{} {}", out.error().error.text(), out.error().step), MessageAdvice(out.error().error));
  PostAndReport(*srv, peer, out->stored, out->packed, 0, out->request, out->body);
}

}  // namespace vesk::cmd
