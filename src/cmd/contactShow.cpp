#include "cmd/commands.h"

namespace vesk::cmd {

void RunContactShow(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
