#include <filesystem>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/confirm.h"
#include "cmd/log.h"
#include "lib/client/identity.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

// Removes the current identity's folder; the identity file and the
// configuration file stay. A person at a terminal is asked first; a script
// (no terminal) is not, as before.
void RunWipe(const Invocation& in) {
  client::Identity& me = RequireIdentity();
  const std::string folder = me.Folder();
  const std::string name = ForTerminal(me.Nickname);
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    fmt::print("Nothing to wipe: identity {} has no stored contacts, servers or messages ({} does not exist)\n", name,
               ForTerminal(folder));
    return;
  }
  if (!in.Bool("yes") && AtTerminal() &&
      !Confirm(fmt::format("Delete every contact, server and message of identity {} ({})?", name, ForTerminal(folder))))
    Fatal("wipe: not confirmed, nothing deleted");
  if (auto wiped = me.WipeFolder(); !wiped) Fatal(wiped.error().text());
  fmt::print("Wiped identity {}: its contacts, servers and messages are deleted; the identity file stays\n", name);
}

}  // namespace vesk::cmd
