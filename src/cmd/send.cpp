#include "cmd/commands.h"

namespace vesk::cmd {

void RunSend(const Args& args, const std::string& serverpath) { NotImplemented(); }

}  // namespace vesk::cmd
