#include "cmd/commands.h"
#include "cmd/log.h"

namespace vesk::cmd {

// Removes the current identity's folder; the identity file and the
// configuration file stay.
void RunWipe(const Invocation&) {
  if (auto wiped = RequireIdentity().WipeFolder(); !wiped) Fatal(wiped.error().text());
}

}  // namespace vesk::cmd
