#include "lib/prefetch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "lib/curlapi.h"
#include "lib/pgp/rnp.h"

namespace vesk {

namespace {

pthread_t loader;
bool loading = false;

void* loadLibraries(void*) {
  for (const char* soname : {curl::kSoname, pgp::kRnpSoname}) (void)dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  return nullptr;
}

// An exit while the load is under way waits for it.
void joinLoader() {
  if (loading) pthread_join(loader, nullptr);
  loading = false;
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
    // leaves to its default action) must not land on it instead. Its mask
    // comes with its attributes, so the caller's mask never changes, not even
    // for a moment (the follower is seen as ready by its mask).
    sigset_t all;
    sigfillset(&all);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;  // no head start: the first users load them
    if (pthread_attr_setsigmask_np(&attr, &all) == 0) loading = pthread_create(&loader, &attr, loadLibraries, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (loading) std::atexit(joinLoader);
  });
}

}  // namespace vesk
