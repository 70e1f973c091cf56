#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerRemove(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
