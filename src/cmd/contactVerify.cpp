/*
 * Shows the safety number shared with a contact, or with confirm records it as verified. The
 * number is computed afresh on each run and compared with the one stored in the contact, so a
 * repeated confirm writes nothing new. A contact whose invitation is still pending is refused
 * before any number is computed.
 */
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/verified.h"
#include "lib/client/contactlock.h"
#include "lib/client/safetynumber.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunContactVerify(const Invocation& in) {
  const Args& args = in.args;
  const bool confirm = in.Bool("confirm");
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatal("contact verify needs the name of a contact: verify <name>");
  const std::string& name = args[0];
  (void)LoadContacts(me);
  client::PeerPtr peer = me.Peers.GetActiveFromName(name);
  if (!peer) Fatalf("no contact named {}", ForTerminal(name));
  const std::string shown = ForTerminal(peer->Name);
  if (peer->InvitationPending())
    Fatalf("the invitation with {} is not finalized yet: there is no safety number to compare before it is", shown);

  if (confirm) {
    // Held and reloaded, so a ratchet another run advanced meanwhile is kept.
    auto hold = client::HoldContact(me, peer);
    if (!hold) Fatal(hold.error().text());
  }
  auto number = client::PeerSafetyNumber(*peer);
  if (!number) Fatal(number.error().text());
  if (confirm && peer->VerifiedSafetyNumber != *number) {
    // Kept so that a failed store can put the old value back, leaving the contact in memory as it
    // was before.
    const std::string before = peer->VerifiedSafetyNumber;
    peer->VerifiedSafetyNumber = *number;
    if (auto stored = me.Peers.StorePeer(peer); !stored) {
      peer->VerifiedSafetyNumber = before;
      Fatalf("contact verify: {}", stored.error().text());
    }
  }

  if (JsonOutput()) {
    OrderedJson o = OrderedJson::object();
    o["contact"] = peer->Name;
    o["safety_number"] = *number;
    // Evaluated after any confirm, so it reflects the number just recorded.
    o["verified"] = VerificationOf(*peer) == Verification::kVerified;
    PrintJson(o);
    return;
  }
  // Reached also when the same number was already stored; the reply is the same.
  if (confirm) {
    fmt::print("{} is now marked verified.\n", shown);
    return;
  }
  const std::string grouped = client::GroupSafetyNumber(*number);
  fmt::print("Safety number with {}:\n", shown);
  // Rows start at offsets 0, 24 and 48 and take 23 characters, so the characters at 23 and 47,
  // between rows, are dropped. The grouped text needs at least 48 characters, or substr throws.
  for (size_t line = 0; line < 3; ++line) fmt::print("  {}\n", grouped.substr(line * 24, 23));
  fmt::print("Compare it with {}, read aloud or side by side (they run `vesk contact verify <their name for you>`); "
             "if it is the same, record it with `vesk contact verify {} --confirm`.\n",
             shown, shown);
}

}  // namespace vesk::cmd
