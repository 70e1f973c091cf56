#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Run without a sub-command; extra words are ignored.
void RunIdentity(const Invocation&) {
  std::puts("identity called");
}

}  // namespace vesk::cmd
