#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/log.h"

namespace vesk::cmd {

namespace {
[[noreturn]] void Outcome(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  std::exit(1);
}
}  // namespace

void RunServerRemove(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatal("server remove needs the name of a server: remove <name>");
  const std::string& name = args[0];
  auto servers = me.MessageServers.LoadAllServers();
  if (!servers) Outcome("Error loading servers: " + servers.error().text());
  const client::Server* found = nullptr;
  for (const auto& s : *servers) {
    if (s.Name == name) {
      found = &s;
      break;
    }
  }
  if (!found) Outcome("Server " + name + " not found");
  if (auto st = me.MessageServers.DeleteServer(found->GetUid()); !st)
    Outcome("Error removing server: " + st.error().text());
  if (auto st = me.Save(); !st) Outcome("Error saving identity: " + st.error().text());
  fmt::print("Server {} removed\n", name);
}

}  // namespace vesk::cmd
