#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Prints its fixed line; arguments are ignored.
void RunIdentityExport(const Invocation&) {
  std::puts("export called");
}

}  // namespace vesk::cmd
