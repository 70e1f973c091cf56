// Whether the user compared safety numbers with a contact, and the warning
// the commands that use a contact print when the keys changed since.
#pragma once

#include <string>

#include "lib/client/peer.h"

namespace vesk::cmd {

enum class Verification {
  kNotVerified,  // never confirmed, or the invitation is pending
  kVerified,     // the confirmed number is the current one
  kKeysChanged,  // confirmed once, but the keys now give another number
};

Verification VerificationOf(const client::Peer& peer);

// One line on standard error when VerificationOf(peer) is kKeysChanged, else nothing.
void WarnIfKeysChanged(const client::Peer& peer);

}  // namespace vesk::cmd
