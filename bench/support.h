// What every benchmark program needs besides its own measurement: ending on
// a failed set-up step, the median of repeated timings, and its own path (to
// run itself as a child).
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace vesk::bench {

// The identity password vesk takes when VESK_IDENTITY_PASSWORD is unset.
inline constexpr const char* kPassword = "StarterKeyValue";

// Ends the program: a benchmark whose set-up failed has no figure to print.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench %s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
inline void Must(const Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().text());
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) Die("cannot find own binary");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vesk::bench
