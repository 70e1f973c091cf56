#include "cmd/commands.h"

namespace vesk::cmd {

void RunInvitationCheck(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
