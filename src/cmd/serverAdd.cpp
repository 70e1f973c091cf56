#include "cmd/commands.h"
#include "cmd/http.h"
#include "cmd/log.h"
#include "lib/client/server.h"
#include "lib/keypair.h"

namespace vesk::cmd {

void RunServerAdd(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  if (args.size() < 2) Fatal("server add needs a name and a URL: add <name> <url> [<publicKey>]");
  client::Server srv;
  srv.Name = args[0];
  srv.Url = args[1];
  if (args.size() >= 3) {
    srv.PublicKey = args[2];
  } else {
    auto doc = GetId(srv.Url);
    if (!doc) Fatal(doc.error().text());
    if (auto it = doc->find("publicKey"); it != doc->end()) srv.PublicKey = it->second;
  }
  auto kp = NewKeyPair();
  if (!kp) Fatal(kp.error().text());
  srv.UserKp = std::move(*kp);
  // Nothing is printed on success, so a failed write must not pass silently.
  if (auto st = me.MessageServers.StoreServer(srv); !st) Fatal("Error storing server: " + st.error().text());
}

}  // namespace vesk::cmd
