#include "cmd/commands.h"

namespace vesk::cmd {

void RunInvitationAccept(const Args& args, const std::string& output) { NotImplemented(); }

}  // namespace vesk::cmd
