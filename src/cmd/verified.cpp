#include "cmd/verified.h"

#include <cstdio>

#include <fmt/format.h>

#include "lib/client/safetynumber.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

Verification VerificationOf(const client::Peer& peer) {
  if (peer.VerifiedSafetyNumber.empty()) return Verification::kNotVerified;
  // Keys that no longer give a number at all are no more the ones compared.
  auto current = client::PeerSafetyNumber(peer);
  return current && *current == peer.VerifiedSafetyNumber ? Verification::kVerified : Verification::kKeysChanged;
}

void WarnIfKeysChanged(const client::Peer& peer) {
  if (VerificationOf(peer) != Verification::kKeysChanged) return;
  const std::string name = ForTerminal(peer.Name);
  fmt::print(stderr, "warning: {}'s keys changed since you verified them: compare safety numbers again with `vesk contact verify {}`\n",
             name, name);
  std::fflush(stderr);
}

}  // namespace vesk::cmd
