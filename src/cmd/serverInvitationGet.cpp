#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerInvitationGet(const Args& args, const ServerInvitationFlags& flags, bool autoAccept) { NotImplemented(); }

}  // namespace vesk::cmd
