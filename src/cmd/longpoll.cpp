#include "cmd/commands.h"

namespace vesk::cmd {

void RunLongpoll(const Args& args, bool exitOnMessage) { NotImplemented(); }

}  // namespace vesk::cmd
