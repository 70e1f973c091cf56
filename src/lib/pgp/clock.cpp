#include "lib/pgp/clock.h"

#include <time.h>

namespace vesk::pgp {
namespace {
thread_local int64_t ahead = 0;
}  // namespace

ClockAhead::ClockAhead(int64_t seconds) : saved_(ahead) { ahead = seconds; }
ClockAhead::~ClockAhead() { ahead = saved_; }

}  // namespace vesk::pgp

// Replaces the C library's time() for the whole process (see clock.h).
time_t time(time_t* out) noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec + static_cast<time_t>(vesk::pgp::ahead);
  if (out) *out = now;
  return now;
}
