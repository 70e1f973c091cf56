#include <cstdio>

#include "cmd/commands.h"

namespace vesk::cmd {

// Run without a sub-command; extra words are ignored.
void RunContact(const Invocation&) {
  std::puts("contact called");
}

}  // namespace vesk::cmd
