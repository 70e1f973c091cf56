#include "cmd/commands.h"

namespace vesk::cmd {

void RunInvitationAnswer(const Args& args, const InvitationAnswerFlags& flags) { NotImplemented(); }

}  // namespace vesk::cmd
