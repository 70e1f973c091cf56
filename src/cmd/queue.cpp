#include <string>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// The contact named in args[0] and the identity folder.
std::pair<client::PeerPtr, std::string> queueOf(const Args& args, const char* verb) {
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatalf("queue {} needs the name of a contact: {} <name>", verb, verb);
  client::PeerPtr peer = me.Peers.GetActiveFromName(args[0]);
  if (!peer) ContactNotFound(me, args[0]);
  return {peer, RequireContext().folders.root};
}

}  // namespace

void RunQueue(const Invocation&) { fmt::print("queue called\n"); }

void RunQueueRetry(const Invocation& in) {
  const Args& args = in.args;
  auto [peer, storage] = queueOf(args, "retry");
  auto n = client::RetryQueuedMessages(storage, peer->Uid);
  if (!n) Fatal(n.error().text());
  fmt::print("Retrying {} queued message(s) to {}\n", *n, ForTerminal(peer->Name));
  std::fflush(stdout);
  (void)PostQueued(RequireContext());
}

void RunQueueDrop(const Invocation& in) {
  const Args& args = in.args;
  auto [peer, storage] = queueOf(args, "drop");
  auto n = client::DropQueuedMessages(storage, peer->Uid);
  if (!n) Fatal(n.error().text());
  fmt::print("Dropped {} queued message(s) to {}\n", *n, ForTerminal(peer->Name));
}

}  // namespace vesk::cmd
