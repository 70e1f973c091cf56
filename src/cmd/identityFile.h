// Opening the identity file: which password is in effect, and how a file that
// exists but does not open is reported. Shared by start-up and `identity create`.
#pragma once

#include <string>

#include "lib/error.h"

namespace vesk::cmd {

// VESK_IDENTITY_PASSWORD when set and not empty, else the built-in default.
std::string IdentityPassword();
// True when no password of the user's own is set, so the default is in effect.
bool DefaultPasswordInEffect();

// The line for an identity file that exists but could not be opened: the
// file, and whether the password is wrong or the file damaged.
std::string UnopenedIdentityText(const std::string& path, const Error& error);

}  // namespace vesk::cmd
