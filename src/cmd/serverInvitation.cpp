#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Run without a sub-command; extra words are ignored.
void RunServerInvitation(const Invocation&) {
  std::puts("server invitation called");
}

}  // namespace vesk::cmd
