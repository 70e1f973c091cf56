#include "cmd/commands.h"

namespace vesk::cmd {

void RunInvitationFinalize(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
