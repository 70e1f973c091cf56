// `vesk history <contact> -n 20` as a process, against a conversation of 200
// stored messages; printed as a ratio to its floor measured in the same run:
//
//   floor = process start + 2 x one S2K derivation + 20 derivations on all cores
//
// Each stored row is a password message with a salt of its own, so showing
// 20 rows needs 20 derivations; they are independent, so the floor gives
// them all cores: it is the time this program takes for 20 derivations
// spread with ParallelFor, measured beside the command (on a busy machine
// both see the same cores). Before the rows, the command must open the
// identity file and the contact's record: 2 derivations in a row. Process
// start is this program re-executed in the same isolated environment,
// leaving main at once. The printed page is checked: the 20 newest
// messages, oldest first, numbered 181 to 200.
//
// Usage: history [runs]   (default 10; medians are printed)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "../tests/support/home.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/messagestorage.h"
#include "lib/keypair.h"
#include "lib/pgp/s2k.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;

using namespace vesk::bench;

namespace {

constexpr int kStored = 200;
constexpr int kShown = 20;
constexpr int kSerialDerivations = 2;

using Clock = std::chrono::steady_clock;

// Alice's state below home/.vesk: configuration, identity file, one contact
// (Bob) and kStored messages with him, every third one his.
void MakeState(const std::string& home) {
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

  std::vector<Bytes> rows(kStored);
  ParallelFor(rows.size(), [&](size_t i) {
    vesklib::UserMessage um;
    um.set_type("1");
    um.set_from(i % 3 == 2 ? bob->ContactPublicKey : "alice-identity-key");
    um.set_data("message " + std::to_string(i + 1));
    um.mutable_status()->set_uuid(NewUuid());
    um.mutable_status()->set_sent(1700000000 + i);
    um.mutable_status()->set_received(1700000000 + i);
    rows[i] = Must(sealMessage(*bob, um, kPassword), "seal row").row;
  });
  Must(insertSealedRows(bob->DbIds.back(), rows, 0), "insert rows");
  Must(me->Peers.StorePeer(bob), "store contact");
  Must(me->Save(), "identity file");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--noop") return 0;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;

  testing::TempHome home("alice");
  if (!home.usable()) Die("libnss_wrapper is needed to isolate the home");
  MakeState(home.path());

  auto historyOnce = [&] {
    auto t0 = Clock::now();
    auto r = home.Run({"history", "Bob", "-n", std::to_string(kShown)});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0) Die("history failed (" + std::to_string(r.status) + "): " + r.err);
    // The page: #181 .. #200, oldest first, one line each.
    std::vector<std::string> numbers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("#")) numbers.push_back(line.substr(1, line.find(' ') - 1));
    if (numbers.size() != kShown || numbers.front() != std::to_string(kStored - kShown + 1) ||
        numbers.back() != std::to_string(kStored))
      Die("unexpected page:\n" + r.out);
    return s;
  };

  historyOnce();  // warm-up
  std::vector<double> historyTimes, startTimes, deriveTimes, spreadTimes;
  testing::TempHome::Options noop;
  noop.binary = SelfPath();
  pgp::S2k s2k;
  s2k.hash = 8;  // SHA-256
  s2k.coded = 224;
  for (int i = 0; i < runs; ++i) {
    historyTimes.push_back(historyOnce());

    auto t0 = Clock::now();
    auto r = home.Run({"--noop"}, noop);
    startTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.status != 0) Die("trivial process failed: " + r.err);

    uint8_t key[32];
    t0 = Clock::now();
    Must(pgp::DeriveKey(s2k, kPassword, key, sizeof key), "derive");
    deriveTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    t0 = Clock::now();
    ParallelFor(kShown, [&](size_t) {
      uint8_t k[32];
      Must(pgp::DeriveKey(s2k, kPassword, k, sizeof k), "derive");
    });
    spreadTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  const double tHistory = Median(historyTimes), tStart = Median(startTimes), tDerive = Median(deriveTimes),
               tSpread = Median(spreadTimes);
  const double floor = tStart + kSerialDerivations * tDerive + tSpread;
  std::printf("history -n %d of %d stored messages, %d runs (medians)\n", kShown, kStored, runs);
  std::printf("  vesk history       %8.1f ms\n", tHistory * 1e3);
  std::printf("  one S2K derivation %8.1f ms\n", tDerive * 1e3);
  std::printf("  %d on all cores    %8.1f ms (%u cores)\n", kShown, tSpread * 1e3,
              std::max(1u, std::thread::hardware_concurrency()));
  std::printf("  process start      %8.1f ms\n", tStart * 1e3);
  std::printf("  floor              %8.1f ms\n", floor * 1e3);
  std::printf("  ratio              %8.2f\n", tHistory / floor);
  return 0;
}
