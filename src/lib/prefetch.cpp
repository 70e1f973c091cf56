#include "lib/prefetch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/curlapi.h"
#include "lib/pgp/rnp.h"

namespace vesk {

namespace {

std::thread* loader = nullptr;

// An exit while the load is under way waits for it.
void joinLoader() {
  if (loader && loader->joinable()) loader->join();
}

}  // namespace

void PrefetchNetworkLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the loading: no initialisation of the libraries runs here, so an
    // exit at any moment (a usage error, --help) finds nothing half set up
    // in them; their first users bind and initialise them on the main thread,
    // and dlopen then only finds them loaded. The handles are kept.
    // The thread takes no signal: a stop signal that a command waits for (or
    // leaves to its default action) must not land on it instead.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    loader = new std::thread([] {
      for (const char* soname : {curl::kSoname, pgp::kRnpSoname}) (void)dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    });
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    std::atexit(joinLoader);
  });
}

}  // namespace vesk
