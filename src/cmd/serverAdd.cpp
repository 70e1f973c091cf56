#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerAdd(const Args& args, const std::string& description) { NotImplemented(); }

}  // namespace vesk::cmd
