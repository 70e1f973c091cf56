#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerListKnown(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
