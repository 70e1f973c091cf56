#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

// Run without a sub-command it lists the stored servers as log lines.
void RunServerList(const Invocation&) {
  client::Identity& me = RequireIdentity();
  auto servers = me.MessageServers.LoadAllServers();
  if (!servers) Fatal(servers.error().text());
  for (const auto& s : *servers)
    if (JsonOutput()) PrintServerJson(s);
    else LogLine(fmt::format("Server : name={}, url={}, uid={}, key={}", ForTerminal(s.Name), ForTerminal(s.Url), ForTerminal(s.GetUid()), ForTerminal(s.PublicKey.substr(0, 20))));
}

}  // namespace vesk::cmd
