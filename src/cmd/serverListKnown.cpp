#include <fmt/format.h>

#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerListKnown(const Invocation&) {
  client::Identity& me = RequireIdentity();
  const auto& servers = me.KnownServers.Servers;
  if (servers.empty()) fmt::print("No known servers\n");
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!servers[i]) continue;
    fmt::print("{}) {} : {}\n", i, servers[i]->Name, servers[i]->Url);
  }
}

}  // namespace vesk::cmd
