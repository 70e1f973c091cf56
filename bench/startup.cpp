// Start-up cost of a command that opens the identity: `vesk contact list` as
// a whole process, for an identity with 30 and with 130 peer records (a few
// contacts, the rest decoys under passwords nobody knows).
//
// Every record costs one S2K derivation and the identity file one more. The
// floor is (records + 1) derivations spread over all cores, each at its own
// floor (SHA-256 over 16 MiB of cached data, floor.h). Prints the ratio of
// the measured time to that floor (target: at most 1.3 for both sizes), and
// the same on CPU time (all derivations on one core), which holds steady when
// other processes compete for the cores.
#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "../tests/support/home.h"
#include "floor.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "StarterKeyValue";
constexpr int kContacts = 10;
constexpr int kRuns = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

// CPU seconds used by waited-for children so far.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Cost {
  double wall, cpu;
};

// Median wall and CPU time of `runs` runs of vesk with args in home.
Cost TimeRuns(const testing::TempHome& home, const std::vector<std::string>& args, int runs,
              const std::function<void(const testing::RunResult&)>& check) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    double c0 = ChildrenCpu();
    auto t0 = Clock::now();
    auto r = home.Run(args);
    walls.push_back(Seconds(Clock::now() - t0));
    cpus.push_back(ChildrenCpu() - c0);
    check(r);
  }
  return {Median(walls), Median(cpus)};
}

// A key text of realistic length, so records weigh what real ones do.
KeyPair FakeKeyPair() { return KeyPair{Base64Encode(RandomBytes(110)), Base64Encode(RandomBytes(230)), Time::Now()}; }

// An identity file, configuration and peer store with `records` records in home.
void BuildIdentity(const testing::TempHome& home, int records) {
  Config& c = GetConfig();
  c.StoragePath = home.path() + "/.vesk/";
  c.IdentityFile = c.StoragePath + "veskid";
  c.Chunksize = 10000000;
  c.HttpTimeOut = 5;
  c.HttpLongPoll = 300;
  if (auto st = MkdirAll(c.StoragePath, 0700); !st) Die("mkdir", st.error());
  if (auto st = c.Save(c.StoragePath + "cli-config"); !st) Die("config", st.error());
  if (auto st = c.SetMemPass(kPassword); !st) Die("password", st.error());

  auto id = std::make_shared<Identity>();
  id->Nickname = "Bench";
  id->Uuid = NewUuid();
  id->StoragePath = c.StoragePath;
  auto root = NewKeyPair();
  if (!root) Die("root key", root.error());
  id->RootKp = *root;
  id->MessageServers.DbFile = NewUuid();
  id->Peers.DbFile = NewUuid();
  c.SetIdentity(id.get());
  if (auto st = id->CreateFolder(); !st) Die("folder", st.error());
  for (int i = 0; i < records; ++i) {
    auto p = std::make_shared<Peer>();
    p->Uid = NewUuid();
    p->Name = (i < kContacts ? "contact" : "decoy") + std::to_string(i);
    p->MyIdentity = FakeKeyPair();
    p->MyEncryptionKp = FakeKeyPair();
    p->MyLookupKp = FakeKeyPair();
    p->ContactPublicKey = p->MyLookupKp->Public;
    p->ContactEncryption = p->MyIdentity->Public;
    p->ContactLookupKey = p->MyEncryptionKp->Public;
    p->MyPullServers = {"http://127.0.0.1:8080"};
    if (i >= kContacts) p->SetDbPassword(Base64Encode(RandomBytes(9)));
    if (auto st = id->Peers.StorePeer(p); !st) Die("store peer", st.error());
  }
  if (auto st = id->Save(); !st) Die("save identity", st.error());
  c.SetIdentity(nullptr);
  c.Clean();
}

}  // namespace

int main() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const bench::DerivationFloor s2k = bench::MeasureDerivationFloor();
  std::printf("cores: %u\n", cores);
  bench::PrintDerivationFloor(s2k);
  {
    // The process alone, for reference: `vesk help` in a home without an identity.
    testing::TempHome empty("empty");
    if (!empty.usable()) {
      std::fprintf(stderr, "libnss_wrapper not found\n");
      return 1;
    }
    Cost start = TimeRuns(empty, {"help"}, kRuns, [](const testing::RunResult&) {});
    std::printf("process start-up (vesk help, no identity): %.1f ms wall, %.1f ms cpu\n", start.wall * 1e3,
                start.cpu * 1e3);
  }
  for (int records : {30, 130}) {
    testing::TempHome home("bench");
    BuildIdentity(home, records);
    // For profiling by hand: a copy of the home that outlives the run.
    if (const char* keep = std::getenv("VESK_BENCH_KEEP")) {
      std::string to = std::string(keep) + "/" + std::to_string(records);
      std::filesystem::copy(home.path(), to, std::filesystem::copy_options::recursive);
      std::printf("home with %d records kept in %s\n", records, to.c_str());
    }
    Cost t = TimeRuns(home, {"contact", "list"}, kRuns, [](const testing::RunResult& r) {
      int listed = 0;  // contact lines, after the line announcing the identity
      for (size_t pos = 0; (pos = r.out.find(") contact", pos)) != std::string::npos; ++pos) ++listed;
      if (r.status != 0 || listed != kContacts) {
        std::fprintf(stderr, "contact list failed (status %d, %d contacts): %s\n", r.status, listed, r.err.c_str());
        std::exit(1);
      }
    });
    double floorWall = (records + 1) * s2k.wall / cores;
    double floorCpu = (records + 1) * s2k.cpu;
    std::printf("%3d records: contact list %.1f ms wall (floor %.1f), ratio %.2f (target <= 1.3); "
                "%.1f ms cpu (floor %.1f), ratio %.2f\n",
                records, t.wall * 1e3, floorWall * 1e3, t.wall / floorWall, t.cpu * 1e3, floorCpu * 1e3,
                t.cpu / floorCpu);
  }
  return 0;
}
