#include "lib/prefetch.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/curlapi.h"
#include "lib/pgp/rnp.h"

namespace vesk {

namespace {

std::thread* loader = nullptr;

// Registered after the thread starts, so it runs before the destructors of
// anything the process made earlier: an exit while the load is under way waits
// for it instead of tearing down what the loader still touches.
void joinLoader() {
  if (loader && loader->joinable()) loader->join();
}

}  // namespace

void PrefetchNetworkLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    loader = new std::thread([] {
      (void)curl::Load();
      (void)pgp::LoadRnp();
    });
    std::atexit(joinLoader);
  });
}

}  // namespace vesk
