#include "cmd/commands.h"

namespace vesk::cmd {

void RunContactList(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
