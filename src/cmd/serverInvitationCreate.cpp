#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerInvitationCreate(const Args& args, const ServerInvitationFlags& flags) { NotImplemented(); }

}  // namespace vesk::cmd
