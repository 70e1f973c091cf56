/*
 * Removes the first stored server with the given name, after finding out which contacts list it
 * for either direction. Contacts matter only for the question: their own server lists are not
 * changed here. The removal goes to the server store first and the identity is saved after it, and
 * success is printed only when both worked.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/confirm.h"
#include "cmd/log.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {
// Declared noreturn so that the checks below can go on to use found and *servers without an else
// branch.
[[noreturn]] void Outcome(const std::string& line) { Fatal(line); }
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
      // Points into *servers, which therefore has to stay unchanged until DeleteServer has been
      // given the uid.
      found = &s;
      break;
    }
  }
  if (!found) Outcome("Server " + name + " not found");
  // Contacts that send or receive through it lose that road: say who.
  std::string users;
  for (const auto& peer : me.Peers.GetPeers()) {
    const auto& mine = peer->MyPullServers;
    const auto& theirs = peer->ContactPullServers;
    const std::string uid = found->GetUid();
    if (std::find(mine.begin(), mine.end(), uid) != mine.end() ||
        std::find(theirs.begin(), theirs.end(), uid) != theirs.end())
      users += (users.empty() ? "" : ", ") + ForTerminal(peer->Name);
  }
  if (!users.empty()) {
    const std::string question = fmt::format(
        "Server {} is used by contact(s) {}: messages to and from them through it will stop. Remove it?",
        ForTerminal(name), users);
    // The question needs a contact using the server, no yes flag and a terminal. A script without
    // the flag thus goes straight on to the removal.
    if (!in.Bool("yes") && AtTerminal() && !Confirm(question)) Outcome("Server " + ForTerminal(name) + " kept: not confirmed");
  }
  if (auto st = me.MessageServers.DeleteServer(found->GetUid()); !st)
    Outcome("Error removing server: " + st.error().text());
  // By now the server is gone from the store, so a failure here does not bring it back.
  if (auto st = me.Save(); !st) Outcome("Error saving identity: " + st.error().text());
  fmt::print("Server {} removed\n", ForTerminal(name));
}

}  // namespace vesk::cmd
