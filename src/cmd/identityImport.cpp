#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Prints its fixed line; arguments are ignored.
void RunIdentityImport(const Invocation&) {
  std::puts("import called");
}

}  // namespace vesk::cmd
