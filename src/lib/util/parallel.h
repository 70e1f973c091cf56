// ParallelFor: independent pieces of one job spread over the cores, for the
// expensive steps (S2K derivations) of operations that have many of them.
// Header-only; the function returns when every piece is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk {

// Runs f(i) for every i in [0, n) on up to hardware_concurrency threads, the
// caller's included, each i exactly once and in no particular order. f must
// be safe to run on several threads at once for different i.
template <typename F>
void ParallelFor(size_t n, F f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  };
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n);
  std::vector<std::jthread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  work();
}

}  // namespace vesk
