#include "cmd/commands.h"

namespace vesk::cmd {

void RunInvitationCreate(const Args& args, const InvitationCreateFlags& flags) { NotImplemented(); }

}  // namespace vesk::cmd
