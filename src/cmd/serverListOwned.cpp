/*
 * Hands over to NotImplemented without reading its arguments.
 */
#include "cmd/commands.h"

namespace vesk::cmd {

void RunServerListOwned(const Args& args) { NotImplemented(); }

}  // namespace vesk::cmd
