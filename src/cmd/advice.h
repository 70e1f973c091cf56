// One line of advice after an error whose text comes from inside the
// library (a step name such as "PrepareServerMessage : AddFile" means
// nothing to the person at the terminal): what they can do about it.
#pragma once

#include <string>

#include "lib/error.h"

namespace vesk::cmd {

// The advice for a failure to build, seal or post a message, chosen by the
// error's kind.
std::string MessageAdvice(const Error& error);

}  // namespace vesk::cmd
