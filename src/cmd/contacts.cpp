#include "cmd/contacts.h"

#include <algorithm>

#include "cmd/commands.h"
#include "cmd/log.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

std::optional<std::string> ClosestContactName(const client::Identity& me, std::string_view typed) {
  // Names this long are compared only when short enough to be worth it.
  constexpr size_t kLongest = 256;
  if (typed.empty() || typed.size() > kLongest) return std::nullopt;
  const std::string want(typed);
  // A slip of a letter or two in a short name, more in a long one.
  const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, want.size() / 3));
  std::optional<std::string> best;
  size_t bestEdits = allowed + 1;
  for (const auto& p : me.Peers.GetPeers()) {
    if (p->Name.size() > kLongest) continue;
    size_t e = Distance(want, p->Name);
    if (e < bestEdits) {
      bestEdits = e;
      best = p->Name;
    }
  }
  return best;
}

void ContactNotFound(const client::Identity& me, std::string_view typed) {
  const std::string text = "contact not found: " + ForTerminal(typed);
  if (auto near = ClosestContactName(me, typed))
    FatalWithHint(text, "did you mean " + ForTerminal(*near) + "? (vesk contact list shows every contact)");
  FatalWithHint(text, "vesk contact list shows every contact");
}

}  // namespace vesk::cmd
