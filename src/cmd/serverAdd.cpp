#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/http.h"
#include "cmd/log.h"
#include "cmd/serverArgs.h"
#include "lib/client/server.h"
#include "lib/client/serverkey.h"
#include "lib/keypair.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// A server already on record that now announces another key: show both and
// change nothing. Taking the new key is a second, deliberate step (the key
// as third argument), so a server in the middle cannot slip its own in.
[[noreturn]] void RefuseChangedKey(const client::Server& old, const std::string& announced) {
  const std::string name = ForTerminal(old.Name), url = ForTerminal(old.Url);
  std::fprintf(stderr,
               "server %s (%s) now answers with a key that differs from the one on record; nothing was changed.\n"
               "  key on record: %s\n"
               "  key it gives now: %s\n"
               "If the server's operator confirms the change, take the new key with:\n"
               "  vesk server add %s %s %s\n",
               name.c_str(), url.c_str(), ForTerminal(old.PublicKey).c_str(), ForTerminal(announced).c_str(),
               name.c_str(), url.c_str(), ForTerminal(announced).c_str());
  std::exit(1);
}

}  // namespace

void RunServerAdd(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  if (args.size() < 2) Fatal("server add needs a name and a URL: add <name> <url> [<publicKey>]");
  client::Server srv;
  srv.Name = args[0];
  auto url = ServerUrl(args[1]);
  if (!url) Fatal(url.error().text());
  srv.Url = *url;
  if (args.size() >= 3) {
    srv.PublicKey = args[2];
  } else if (auto fetched = client::FetchServerKeyIfMissing(srv, GetId); !fetched) {
    Fatal(fetched.error().text());
  }
  // The same server again keeps the key pair it knows us by.
  std::optional<client::Server> old;
  if (auto loaded = me.MessageServers.LoadServer(srv.GetUid())) old = std::move(*loaded);
  if (old && args.size() < 3 && !old->PublicKey.empty() && old->PublicKey != srv.PublicKey)
    RefuseChangedKey(*old, srv.PublicKey);
  if (old && old->UserKp) {
    srv.UserKp = old->UserKp;
  } else {
    auto kp = NewKeyPair();
    if (!kp) Fatal(kp.error().text());
    srv.UserKp = std::move(*kp);
  }
  // Nothing is printed on success, so a failed write must not pass silently.
  if (auto st = me.MessageServers.StoreServer(srv); !st) Fatal("Error storing server: " + st.error().text());
  const std::string what = !old                                                         ? "added"
                          : old->PublicKey == srv.PublicKey && old->Name == srv.Name ? "already registered, unchanged"
                                                                                     : "updated";
  fmt::print("Server {} {}: {}\n", ForTerminal(srv.Name), what, ForTerminal(srv.Url));
  // A key substituted on the way to us is only caught by a person comparing.
  // A server that gave no key is asked again when first used.
  if (srv.PublicKey.empty()) return;
  if (auto fp = KeyTextFingerprint(srv.PublicKey)) {
    fmt::print("Server key fingerprint: {}\n", *fp);
    fmt::print("Compare it with the fingerprint vesk-server prints when it starts (ask its operator); "
               "if they differ, someone else answered: run vesk server remove {}\n",
               ForTerminal(srv.Name));
  } else {
    // Stored as given (a key may be set by hand); say that it cannot serve.
    LogLine("warning: the server's key is not an OpenPGP key (" + fp.error().text() +
            "): nothing can be sealed for this server until its key is replaced");
  }
}

}  // namespace vesk::cmd
