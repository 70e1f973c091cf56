#include "cmd/commands.h"

namespace vesk::cmd {

void RunReceive() { NotImplemented(); }

}  // namespace vesk::cmd
