/*
 * Prints the stored message servers, as JSON or one text line each; a failed load is reported on
 * standard error and ends the run with status 1.
 */
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/output.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunServerListMessaging(const Invocation&) {
  client::Identity& me = RequireIdentity();
  auto servers = me.MessageServers.LoadAllServers();
  if (!servers) fmt::print(stderr, "Error loading servers: {}\n", servers.error().text());
  const std::vector<client::Server> list = servers.value_or(std::vector<client::Server>{});
  if (JsonOutput()) {
    for (const auto& s : list) PrintServerJson(s);
    // The exit status tells a script a failed load from an empty store, as neither prints an
    // object.
    if (!servers) std::exit(1);
    return;
  }
  if (list.empty()) fmt::print("No message servers defined\n");
  for (const auto& s : list) fmt::print("{} : {} key length: {}\n", ForTerminal(s.Name), ForTerminal(s.Url), s.PublicKey.size());
  if (!servers) std::exit(1);
}

}  // namespace vesk::cmd
