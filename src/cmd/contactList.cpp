#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunContactList(const Invocation&) {
  auto peers = LoadContacts(RequireIdentity());
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = *peers[i];
    fmt::print("{}) {} {}\n", i, ForTerminal(p.Name),
               p.ContactPublicKey.empty() ? "(invitation not finalized)" : ForTerminal(p.ContactPublicKey));
  }
}

}  // namespace vesk::cmd
