#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Run without a sub-command; extra words are ignored.
void RunServer(const Invocation&) {
  std::puts("server called");
}

}  // namespace vesk::cmd
