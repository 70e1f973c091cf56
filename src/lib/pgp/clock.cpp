#include "lib/pgp/clock.h"

#include <cstdarg>
#include <cstdio>
#include <time.h>

namespace vesk::pgp {
namespace {
thread_local int64_t ahead = 0;
thread_local bool quiet = false;
}  // namespace

ClockAhead::ClockAhead(int64_t seconds) : saved_(ahead), savedQuiet_(quiet) {
  ahead = seconds;
  quiet = true;
}
ClockAhead::~ClockAhead() {
  ahead = saved_;
  quiet = savedQuiet_;
}

}  // namespace vesk::pgp

// Replaces the C library's time() for the whole process (see clock.h).
time_t time(time_t* out) noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec + static_cast<time_t>(vesk::pgp::ahead);
  if (out) *out = now;
  return now;
}

// The checked fprintf the library's diagnostics go through (see clock.h).
extern "C" int __fprintf_chk(FILE* stream, int, const char* format, ...) {
  if (vesk::pgp::quiet && stream == stderr) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stream, format, args);
  va_end(args);
  return n;
}
