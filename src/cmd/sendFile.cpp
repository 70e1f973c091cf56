#include "cmd/commands.h"

namespace vesk::cmd {

void RunSendFile(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
