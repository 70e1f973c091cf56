// Loading libcurl and the OpenPGP library (with their own dependencies) takes
// some 30 ms of one core, as long as three key derivations. Commands that will
// speak to a server start the load on a second thread at once, so it runs
// beside the derivations that open the identity and its stores instead of
// after them.
#pragma once

namespace vesk {

// Starts loading both libraries in the background; later calls do nothing.
// Their first users (curl::Load, pgp::LoadRnp) find them loaded or wait for
// the load in progress, and report a failed load as before. The thread is
// joined when the process exits.
void PrefetchNetworkLibraries();

}  // namespace vesk
