/*
 * Prints the loaded contacts in order, either as a text line each or as a separate JSON object
 * each, not one enclosing array.
 */
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/output.h"
#include "cmd/verified.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunContactList(const Invocation&) {
  auto peers = LoadContacts(RequireIdentity());
  // The index is the position in this list, counted from 0, so it can shift when contacts are
  // added or removed.
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = *peers[i];
    const bool verified = VerificationOf(p) == Verification::kVerified;
    if (JsonOutput()) {
      OrderedJson o = OrderedJson::object();
      o["index"] = i;
      o["name"] = p.Name;
      o["pending"] = p.ContactPublicKey.empty();
      o["verified"] = verified;
      // Null, not an empty string, while the invitation is pending.
      o["public_key"] = p.ContactPublicKey.empty() ? OrderedJson(nullptr) : OrderedJson(p.ContactPublicKey);
      PrintJson(o);
      continue;
    }
    fmt::print("{}) {} {}{}\n", i, ForTerminal(p.Name),
               p.ContactPublicKey.empty() ? "(invitation not finalized)" : ForTerminal(p.ContactPublicKey),
               verified ? " (verified)" : "");
  }
}

}  // namespace vesk::cmd
