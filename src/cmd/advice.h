// One line of advice after an error whose text comes from inside the
// library (a step name such as "PrepareServerMessage : AddFile" means
// nothing to the person at the terminal): what they can do about it.
#pragma once

#include <string>

#include "lib/client/context.h"
#include "lib/error.h"

namespace vesk::cmd {

// The advice for a failure to build, seal or post a message, chosen by the
// error's kind.
std::string MessageAdvice(const Error& error);

// The line for a failure of kind kNoSpace under the identity folder: free
// some space, and then wait (the follower keeps trying) or run vesk again.
std::string DiskFullAdvice(const client::Folders& folders, bool keepsTrying);

}  // namespace vesk::cmd
