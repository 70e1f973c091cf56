#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerListMessaging(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
