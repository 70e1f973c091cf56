#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerList(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
