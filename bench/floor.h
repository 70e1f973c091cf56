// The unit every benchmark's floor is built from: one S2K derivation. An
// iterated S2K hashes a short salt and password over and over, so its 16 MiB
// of SHA-256 input never leaves the cache; hashing one large buffer would
// also time memory traffic no derivation pays. The floor is therefore one
// SHA-256 context fed the same 64 KiB buffer 256 times, best of 9 runs, on
// wall and thread CPU time.
#pragma once

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vesk::bench {

struct DerivationFloor {
  double wall = 0, cpu = 0;  // seconds, each the best of kFloorRuns
};

inline constexpr size_t kFloorBlock = 64 << 10;
inline constexpr int kFloorBlocks = 256;  // 16 MiB, the input of the coded count 224
inline constexpr int kFloorRuns = 9;

inline double FloorThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One derivation's worth of hashing: the least work any derivation can be.
inline void HashCachedDerivationInput() {
  static const std::vector<unsigned char> block(kFloorBlock, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (int i = 0; ok && i < kFloorBlocks; ++i) ok = EVP_DigestUpdate(ctx, block.data(), block.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    std::fprintf(stderr, "bench: SHA-256 failed\n");
    std::exit(1);
  }
}

// Measures the floor (a first untimed run warms the buffer and the code).
inline DerivationFloor MeasureDerivationFloor() {
  HashCachedDerivationInput();
  DerivationFloor best{1e9, 1e9};
  for (int i = 0; i < kFloorRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = FloorThreadCpu();
    HashCachedDerivationInput();
    best.cpu = std::min(best.cpu, FloorThreadCpu() - c0);
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The line every benchmark prints, so its ratios can be read back to one figure.
inline void PrintDerivationFloor(const DerivationFloor& f) {
  std::printf("floor: one derivation = SHA-256 over 16 MiB of cached data (64 KiB x %d), best of %d: %.2f ms wall, "
              "%.2f ms cpu\n",
              kFloorBlocks, kFloorRuns, f.wall * 1e3, f.cpu * 1e3);
}

}  // namespace vesk::bench
