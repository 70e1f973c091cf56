/*
 * Prints the known servers held in the loaded identity, as JSON Lines or as numbered text.
 */
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/output.h"

namespace vesk::cmd {

void RunServerListKnown(const Invocation&) {
  client::Identity& me = RequireIdentity();
  const auto& servers = me.KnownServers.Servers;
  if (JsonOutput()) {
    for (const auto& s : servers)
      if (s) PrintJson(OrderedJson{{"name", s->Name}, {"url", s->Url}});
    return;
  }
  if (servers.empty()) fmt::print("No known servers\n");
  for (size_t i = 0; i < servers.size(); ++i) {
    // A null entry still uses up its index, so the numbers shown can have gaps.
    if (!servers[i]) continue;
    fmt::print("{}) {} : {}\n", i, servers[i]->Name, servers[i]->Url);
  }
}

}  // namespace vesk::cmd
