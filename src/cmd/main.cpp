#include <cstdlib>

#include "cmd/follow.h"
#include "cmd/root.h"
#include "lib/util/heap.h"

int main(int argc, char** argv) {
  // Before anything can start a thread.
  vesk::cmd::HoldStopSignalsForFollower(argc, argv);
  // The OpenPGP library's crypto backend otherwise sets up a pool of locked
  // pages on first use, which costs 10-20 ms of every run on virtual machines
  // (each mlock drains page lists on all CPUs). Our own secrets (passwords,
  // derived keys) live in locked, wiped memory regardless, and the backend
  // still wipes what it frees. A value set by the user wins.
  setenv("BOTAN_MLOCK_POOL_SIZE", "0", /*overwrite=*/0);
  vesk::KeepFreedMemoryForClient();
  vesk::cmd::Execute(argc, argv);
}
