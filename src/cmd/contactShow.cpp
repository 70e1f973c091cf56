/*
 * Shows the contact with the given name: its state and the message servers of both sides, as text
 * or JSON. The name must match exactly, and the search reads the freshly loaded list. A name that
 * matches nothing ends the run with an error in either format.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/output.h"
#include "cmd/log.h"
#include "cmd/verified.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunContactShow(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatal("contact show needs the name of a contact: show <name>");
  const std::string& name = args[0];
  bool found = false;
  // The loop does not stop at a match, so if several contacts share the name, each one is shown.
  for (const auto& p : LoadContacts(me)) {
    if (p->Name != name) continue;
    found = true;
    const Verification verification = VerificationOf(*p);
    // Called before the format is chosen, so JSON users get the warning as well.
    WarnIfKeysChanged(*p);
    if (JsonOutput()) {
      OrderedJson o = OrderedJson::object();
      o["name"] = p->Name;
      o["pending"] = p->ContactPublicKey.empty();
      o["verified"] = verification == Verification::kVerified;
      o["my_servers"] = p->MyPullServers;
      OrderedJson theirs = OrderedJson::array();
      // Letters follow list order: the first server is a, the third is c. The text form below uses
      // the same letters, so both outputs name a server alike.
      for (size_t i = 0; i < p->ContactPullServers.size(); ++i)
        theirs.push_back(OrderedJson{{"letter", std::string(1, static_cast<char>('a' + i))}, {"uid", p->ContactPullServers[i]}});
      o["contact_servers"] = std::move(theirs);
      PrintJson(o);
      continue;
    }
    const std::string shown = ForTerminal(p->Name);
    fmt::print("Contact: {}\n", shown);
    if (p->ContactPublicKey.empty()) fmt::print(" (invitation not finalized)\n");
    fmt::print("My message servers for {}:\n", shown);
    for (const auto& uid : p->MyPullServers) fmt::print("  {}\n", ForTerminal(uid));
    fmt::print("{} message servers:\n", shown);
    for (size_t i = 0; i < p->ContactPullServers.size(); ++i)
      fmt::print("  {}) {}\n", static_cast<char>('a' + i), ForTerminal(p->ContactPullServers[i]));
    // Below the block whose lines scripts read, and only once it was compared.
    if (verification == Verification::kVerified) fmt::print("Safety number: verified\n");
    if (verification == Verification::kKeysChanged) fmt::print("Safety number: KEYS CHANGED since you verified them\n");
  }
  // Must precede the text branch: Fatalf ends the run, so the plain sentence below is not printed
  // where JSON is expected.
  if (!found && JsonOutput()) Fatalf("contact not found: {}", name);
  if (!found) {
    fmt::print("No user with that name found. Try \"vesk contact list\" again.\n");
    std::exit(1);
  }
}

}  // namespace vesk::cmd
