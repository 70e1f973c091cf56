#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Run without a sub-command; extra words are ignored.
void RunInvitation(const Args&) {
  std::puts("invitation called");
}

}  // namespace vesk::cmd
