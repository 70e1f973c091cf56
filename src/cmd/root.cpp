#include "cmd/root.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::cmd {

void Execute(int argc, char** argv) {
  std::puts("vesk: command tree not built yet");
  std::exit(0);
}

}  // namespace vesk::cmd
