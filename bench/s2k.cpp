// The client's hot path: every stored record costs one password-message
// derivation (S2K over 16 MiB of SHA-256). Prints SymDecrypt of a small
// message against the floor measured in the same run (one derivation's
// SHA-256 over cached data, floor.h; target ratio <= 1.1), SymEncrypt
// likewise, and AsymEncryptAndSign + AsymDecryptAndCheck round trips per
// second on 1 KiB.
// Ratios are given on wall time and on the thread's CPU time; the latter
// holds steady when other processes compete for the cores.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "floor.h"
#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/symcrypt.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Timing {
  double wall, cpu;  // medians, seconds
};

// The medians of `runs` timings of fn.
template <typename Fn>
Timing median(int runs, Fn fn) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double cpuStart = threadCpu();
    fn();
    cpu.push_back(threadCpu() - cpuStart);
    wall.push_back(seconds(Clock::now() - start));
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  using namespace vesk;
  constexpr int kRuns = 21;

  const bench::DerivationFloor floor = bench::MeasureDerivationFloor();

  Bytes small = ToBytes("{\"record\":\"a small stored value\"}");
  auto msg = SymEncrypt("correct horse battery staple", small);
  if (!msg) {
    std::fprintf(stderr, "SymEncrypt: %s\n", msg.error().text().c_str());
    return 1;
  }
  bool ok = true;
  Timing dec = median(kRuns, [&] { ok = ok && SymDecrypt("correct horse battery staple", *msg).has_value(); });
  Timing enc = median(kRuns, [&] { ok = ok && SymEncrypt("correct horse battery staple", small).has_value(); });

  auto alice = NewKeyPair(), bob = NewKeyPair();
  if (!alice || !bob) return 1;
  Bytes kib(1024, 0x42);
  int rounds = 0;
  auto start = Clock::now();
  double cpuStart = threadCpu();
  while (seconds(Clock::now() - start) < 2.0) {
    auto m = AsymEncryptAndSign(bob->Public, alice->Private, kib);
    auto back = m ? AsymDecryptAndCheck(bob->Private, alice->Public, m->Data, m->Signature) : Result<Bytes>{};
    ok = ok && m && back && *back == kib;
    ++rounds;
  }
  double perSecond = rounds / seconds(Clock::now() - start);
  double perCpuSecond = rounds / (threadCpu() - cpuStart);
  Timing keygen = median(kRuns, [&] { ok = ok && NewKeyPair().has_value(); });

  bench::PrintDerivationFloor(floor);
  std::printf("SymDecrypt small message:        %.2f ms wall, %.2f ms cpu; ratio %.3f wall, %.3f cpu (target <= 1.1)\n",
              dec.wall * 1e3, dec.cpu * 1e3, dec.wall / floor.wall, dec.cpu / floor.cpu);
  std::printf("SymEncrypt small message:        %.2f ms wall, %.2f ms cpu; ratio %.3f wall, %.3f cpu\n", enc.wall * 1e3,
              enc.cpu * 1e3, enc.wall / floor.wall, enc.cpu / floor.cpu);
  std::printf("AsymEncryptAndSign + AsymDecryptAndCheck, 1 KiB: %.0f per second wall, %.0f per cpu second\n", perSecond,
              perCpuSecond);
  std::printf("NewKeyPair: %.2f ms wall, %.2f ms cpu\n", keygen.wall * 1e3, keygen.cpu * 1e3);
  if (!ok) {
    std::fprintf(stderr, "an operation failed\n");
    return 1;
  }
  return 0;
}
