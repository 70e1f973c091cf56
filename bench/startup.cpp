// Start-up cost of a command that opens the identity, as a whole process:
// `vesk contact list` for identities with 30 and 130 peer records (a few
// contacts, the rest decoys under passwords nobody knows), and for a new
// identity as `vesk identity create` makes it (its decoys, a random number),
// whose plain run (`vesk`, one empty poll of one server) is timed too.
//
// Every record costs one S2K derivation and the identity file one more. The
// floors count only that work, each derivation at its own floor (SHA-256
// over 16 MiB of cached data, floor.h):
//  - CPU: every derivation on one core (steady when other processes compete
//    for the cores);
//  - wall: the identity file first (it names the stores), then the records
//    spread over all cores, ceil(records / cores) derivations deep.
// The plain run adds the poll: sealing it to the server and opening the
// answer (measured in this process), and on the wall the server's own open
// and seal as well. Everything above the floor is the fixed cost of a run:
// process start, library loading, stores opened. Target: 1.3.
#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <lmdb.h>
#include <sys/resource.h>

#include "../tests/support/home.h"
#include "floor.h"
#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "localserver.h"
#include "support.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;
using vesk::bench::LocalServer;
using vesk::bench::kPassword;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kContacts = 10;
constexpr int kRuns = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what, const vesk::Error& e) {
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

// Entries of the LMDB store in folder (records of one kind).
size_t StoreEntries(const std::string& folder) {
  MDB_env* env = nullptr;
  MDB_stat st{};
  bool ok = mdb_env_create(&env) == 0 && mdb_env_open(env, folder.c_str(), MDB_RDONLY | MDB_NOLOCK, 0600) == 0 &&
            mdb_env_stat(env, &st) == 0;
  if (env) mdb_env_close(env);
  if (!ok) bench::Die("cannot read the store " + folder);
  return st.ms_entries;
}

// One sealed poll and its opened answer: what a poll costs each side at least.
double SealAndOpenCpu() {
  auto server = bench::Must(NewKeyPair(), "key");
  auto client = bench::Must(NewKeyPair(), "key");
  Bytes poll(300, 0x42);
  auto once = [&] {
    auto m = bench::Must(AsymEncryptAndSign(server.Public, client.Private, poll), "seal");
    bench::Must(AsymDecryptAndCheck(server.Private, client.Public, m.Data, m.Signature), "open");
  };
  once();
  std::vector<double> cpus;
  for (int i = 0; i < 9; ++i) {
    double c0 = bench::FloorThreadCpu();
    once();
    cpus.push_back(bench::FloorThreadCpu() - c0);
  }
  return *std::min_element(cpus.begin(), cpus.end());
}

void PrintRatio(const char* what, const Cost& t, double floorWall, double floorCpu) {
  // The fixed cost (above the floor) compares across runs, whatever the number of records.
  std::printf("%s %.1f ms wall (floor %.1f), ratio %.2f (target <= 1.3); %.1f ms cpu (floor %.1f), ratio %.2f; "
              "fixed cost %.1f ms wall, %.1f ms cpu\n",
              what, t.wall * 1e3, floorWall * 1e3, t.wall / floorWall, t.cpu * 1e3, floorCpu * 1e3, t.cpu / floorCpu,
              (t.wall - floorWall) * 1e3, (t.cpu - floorCpu) * 1e3);
}

// Wall floor of opening an identity with `records` records: the identity
// file, then the records over the cores.
double ChainFloor(size_t records, unsigned cores, double derivation) {
  return (1 + static_cast<double>((records + cores - 1) / cores)) * derivation;
}

void ListContacts(const testing::RunResult& r, int contacts) {
  int listed = 0;  // contact lines, after the line announcing the identity
  for (size_t pos = 0; (pos = r.out.find(") contact", pos)) != std::string::npos; ++pos) ++listed;
  if (r.status != 0 || listed != contacts) {
    std::fprintf(stderr, "contact list failed (status %d, %d contacts): %s\n", r.status, listed, r.err.c_str());
    std::exit(1);
  }
}

// A new identity, made by the binary itself, with one server: contact list
// and a plain run against the identity's own floors.
void NewIdentity(const bench::DerivationFloor& s2k, unsigned cores) {
  testing::TempHome home("fresh");
  const std::string serverData = home.path() + "/../server";
  bench::Must(MkdirAll(serverData, 0700), "server folder");
  LocalServer server(serverData);
  testing::TempHome::Options opt;
  opt.env["VESK_IDENTITY_PASSWORD"] = kPassword;
  auto made = home.Run({"identity", "create", "Fresh"}, opt);
  auto added = home.Run({"server", "add", "s0", server.url()}, opt);
  if (made.status != 0 || added.status != 0) bench::Die("new identity: " + made.err + added.err);
  Config& c = GetConfig();
  c.StoragePath = home.path() + "/.vesk/";
  auto id = bench::Must(LoadIdentity(c.StoragePath + "veskid", kPassword), "open the new identity");
  if (!id) bench::Die("the new identity did not open");
  const size_t peers = StoreEntries(id->Folder() + "/" + id->Peers.DbFile);
  const size_t servers = StoreEntries(id->Folder() + "/" + id->MessageServers.DbFile);
  const double pair = SealAndOpenCpu();
  std::printf("new identity: %zu peer records (decoys), %zu server record; poll sealed and opened: %.2f ms cpu\n",
              peers, servers, pair * 1e3);
  Cost list = TimeRuns(home, {"contact", "list"}, kRuns, [](const testing::RunResult& r) { ListContacts(r, 0); });
  PrintRatio("new identity: contact list", list, ChainFloor(peers, cores, s2k.wall), (peers + 1) * s2k.cpu);
  Cost plain = TimeRuns(home, {}, kRuns, [](const testing::RunResult& r) {
    if (r.status != 0) {
      std::fprintf(stderr, "plain run failed (status %d): %s\n", r.status, r.err.c_str());
      std::exit(1);
    }
  });
  PrintRatio("new identity: plain run   ", plain, ChainFloor(peers + servers, cores, s2k.wall) + 2 * pair,
             (peers + servers + 1) * s2k.cpu + pair);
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
  NewIdentity(s2k, cores);
  for (int records : {30, 130}) {
    testing::TempHome home("bench");
    BuildIdentity(home, records);
    // For profiling by hand: a copy of the home that outlives the run.
    if (const char* keep = std::getenv("VESK_BENCH_KEEP")) {
      std::string to = std::string(keep) + "/" + std::to_string(records);
      std::filesystem::copy(home.path(), to, std::filesystem::copy_options::recursive);
      std::printf("home with %d records kept in %s\n", records, to.c_str());
    }
    Cost t = TimeRuns(home, {"contact", "list"}, kRuns, [](const testing::RunResult& r) { ListContacts(r, kContacts); });
    char what[64];
    std::snprintf(what, sizeof what, "%3d records: contact list", records);
    PrintRatio(what, t, ChainFloor(records, cores, s2k.wall), (records + 1) * s2k.cpu);
  }
  return 0;
}
