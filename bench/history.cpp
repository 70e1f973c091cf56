// `vesk history <contact> -n 20` as a process, against conversations of 20,
// 400 and 2000 stored messages; printed as a ratio to its floor measured in
// the same run, and as the ratio of the largest conversation's time to the
// smallest's (the page is the same 20 messages, so the target is 1.1):
//
//   floor = process start + 2 x one S2K derivation + 20 derivations on all cores
//
// Each stored row is a password message with a salt of its own, so showing
// 20 rows needs 20 derivations; they are independent, so the floor gives
// them all cores: it is the time this program takes for 20 derivations
// spread with ParallelFor, measured beside the command (on a busy machine
// both see the same cores). Before the rows, the command must open the
// identity file and the contact's record: 2 derivations in a row. One
// derivation counts at its own floor, SHA-256 over 16 MiB of cached data
// (floor.h). Process start is this program re-executed in the same isolated
// environment, leaving main at once. The conversation grows in place, its
// rows sealed in-process on all cores; each printed page is checked: the 20
// newest messages, oldest first, numbered up to the number stored.
//
// Usage: history [runs]   (default 10 per size; medians are printed)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "support.h"
#include "../tests/support/home.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/messagestorage.h"
#include "lib/keypair.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;

using namespace vesk::bench;

namespace {

constexpr int kSizes[] = {20, 400, 2000};
constexpr int kShown = 20;
constexpr int kSerialDerivations = 2;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Alice's state below home/.vesk: configuration, identity file and one
// contact (Bob) without messages yet. Returns Bob's record.
PeerPtr MakeState(const std::string& home) {
  const std::string storage = home + "/.vesk/";
  Config& cfg = GetConfig();
  cfg.StoragePath = storage;
  cfg.IdentityFile = storage + "veskid";
  Must(cfg.SetMemPass(kPassword), "password");
  Must(MkdirAll(storage, 0700), "storage folder");
  Must(cfg.Save(storage + "cli-config"), "configuration");

  static auto me = std::make_shared<Identity>();
  me->Nickname = "Alice";
  me->Uuid = NewUuid();
  me->StoragePath = storage;
  me->RootKp = Must(NewKeyPair(), "root key");
  me->MessageServers.DbFile = NewUuid();
  me->Peers.DbFile = NewUuid();
  cfg.SetIdentity(me.get());
  Must(me->CreateFolder(), "identity folder");

  auto bob = std::make_shared<Peer>();
  bob->Uid = NewUuid();
  bob->Name = "Bob";
  bob->MyName = "Alice";
  bob->ContactPublicKey = "bob-identity-key";
  bob->DbIds = {NewUuid()};
  Must(me->Peers.StorePeer(bob), "store contact");
  Must(me->Save(), "identity file");
  return bob;
}

// Appends messages from+1 .. to to the conversation, every third one Bob's,
// sealed on all cores and inserted in one transaction.
void AddMessages(const Peer& bob, int from, int to) {
  std::vector<Bytes> rows(static_cast<size_t>(to - from));
  ParallelFor(rows.size(), [&](size_t k) {
    const int64_t i = from + static_cast<int64_t>(k);
    vesklib::UserMessage um;
    um.set_type("1");
    um.set_from(i % 3 == 2 ? bob.ContactPublicKey : "alice-identity-key");
    um.set_data("message " + std::to_string(i + 1));
    um.mutable_status()->set_uuid(NewUuid());
    um.mutable_status()->set_sent(1700000000 + i);
    um.mutable_status()->set_received(1700000000 + i);
    rows[k] = Must(sealMessage(*CurrentContext(), bob, um, kPassword), "seal row").row;
  });
  // Rows already stored are not looked at: `after` is the last of them.
  Must(insertSealedRows(*CurrentContext(), bob.DbIds.back(), rows, from), "insert rows");
}

struct SizeResult {
  int stored;
  double history, start, spread, floor;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--noop") return 0;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;

  testing::TempHome home("alice");
  if (!home.usable()) Die("libnss_wrapper is needed to isolate the home");
  PeerPtr bob = MakeState(home.path());
  const DerivationFloor derivation = MeasureDerivationFloor();

  // One run of the command; the page must be the kShown newest, oldest first.
  auto historyOnce = [&](int stored) {
    auto t0 = Clock::now();
    auto r = home.Run({"history", "Bob", "-n", std::to_string(kShown)});
    const double s = Since(t0);
    if (r.status != 0) Die("history failed (" + std::to_string(r.status) + "): " + r.err);
    std::vector<std::string> numbers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("#")) numbers.push_back(line.substr(1, line.find(' ') - 1));
    if (numbers.size() != kShown || numbers.front() != std::to_string(stored - kShown + 1) ||
        numbers.back() != std::to_string(stored))
      Die("unexpected page:\n" + r.out);
    return s;
  };

  testing::TempHome::Options noop;
  noop.binary = SelfPath();
  std::vector<SizeResult> results;
  int stored = 0;
  for (int size : kSizes) {
    AddMessages(*bob, stored, size);
    stored = size;
    historyOnce(stored);  // warm-up
    std::vector<double> historyTimes, startTimes, spreadTimes;
    for (int i = 0; i < runs; ++i) {
      historyTimes.push_back(historyOnce(stored));

      auto t0 = Clock::now();
      auto r = home.Run({"--noop"}, noop);
      startTimes.push_back(Since(t0));
      if (r.status != 0) Die("trivial process failed: " + r.err);

      t0 = Clock::now();
      ParallelFor(kShown, [](size_t) { HashCachedDerivationInput(); });
      spreadTimes.push_back(Since(t0));
    }
    SizeResult res{stored, Median(historyTimes), Median(startTimes), Median(spreadTimes), 0};
    res.floor = res.start + kSerialDerivations * derivation.wall + res.spread;
    results.push_back(res);
  }

  PrintDerivationFloor(derivation);
  std::printf("history -n %d, %d runs per size (medians); floor = process start + %d derivations + %d on all cores "
              "(%u cores)\n",
              kShown, runs, kSerialDerivations, kShown, std::max(1u, std::thread::hardware_concurrency()));
  std::printf("  stored   history     start  %d spread     floor  ratio to floor\n", kShown);
  for (const SizeResult& r : results)
    std::printf("  %6d %7.1f ms %6.1f ms %7.1f ms %6.1f ms  %.2f\n", r.stored, r.history * 1e3, r.start * 1e3,
                r.spread * 1e3, r.floor * 1e3, r.history / r.floor);
  const SizeResult &small = results.front(), &large = results.back();
  std::printf("  history at %d / at %d: %.2f (target <= 1.1)\n", large.stored, small.stored,
              large.history / small.history);
  return 0;
}
