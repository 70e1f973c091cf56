// Receiving a backlog: 1000 texts from one contact wait on a local vesk-server
// and Bob's plain run (`vesk`, no arguments: poll every server once, consume
// the inbox, print one line per message) is timed as a whole process. Printed
// as a ratio to its floor, measured in the same run:
//
//   floor = (2 x N / cores + 1) x one S2K derivation
//
// One derivation counts at its own floor: SHA-256 over 16 MiB of cached data
// (floor.h).
// The derivations consumption must make for N messages of a contact with a
// shared key and a ratchet, all in one inbox file: per message, opening the
// shared-key layer and sealing the stored row (password messages with fresh
// salts, independent of each other, so spread over all cores); per file, one
// store of the contact record that keeps the advanced ratchet. The plain run
// with nothing waiting (start-up, identity, decoys, one empty poll) is timed
// too and shown beside it. The derivations a run really makes are counted
// under gdb (a breakpoint on the key derivation, iterated S2Ks of at least
// 1 MiB only) for a small batch and for an empty inbox; their difference per
// message is printed against the 2 (+1 per file) required.
//
// Set-up, not timed: Alice and Bob, each in an isolated home, make their
// identities, register the server and become contacts with the commands
// (file handshake); Alice's texts are then sealed and posted in-process from
// her stored identity, the independent layers on all cores, the ratchet in
// order, 100 messages per request. Finally every message must have been
// printed, in order, and stored as one row of Bob's message database, and the
// inbox must be empty.
//
// Usage: receive [messages]   (default 1000)
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "support.h"
#include "../tests/support/home.h"
#include "localserver.h"
#include "twousers.h"
#include "lib/client/config.h"
#include "lib/client/ratchet/drsession.h"
#include "lib/client/identity.h"
#include "lib/client/peermessages.h"
#include "lib/client/server.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"

using namespace vesk;
using namespace vesk::client;

using namespace vesk::bench;

namespace {

constexpr int kCountedMessages = 20;                   // batch whose derivations are counted under gdb
constexpr int kPerRequest = 100;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used by waited-for children so far.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

using bench::LocalServer;

// Alice, loaded in this process from her home, sends texts[i] to Bob: every
// message sealed as ProcessOutboundUserMessage does it (public-key and
// shared-key layers on all cores, then the ratchet in order), posted in
// batches, and her advanced record stored at the end.
void AliceSends(const testing::TempHome& alice, const std::vector<std::string>& texts) {
  Identity& me = LoadHomeIdentity(alice);
  GetConfig().SetIdentity(&me);
  PeerPtr bob = me.Peers.GetFromName("Bob");
  if (!bob || bob->ContactPullServers.empty() || bob->DrRootKey.empty() || bob->MySymKey.empty())
    Die("Alice has no complete contact Bob");
  Server srv = Must(me.MessageServers.LoadServer(bob->ContactPullServers.front()), "Alice's server");
  if (srv.PublicKey.empty()) srv.PublicKey = Must(HttpGetId(srv.Url), "server /id")["publicKey"];

  struct Sealed {
    Bytes payload, signature;
  };
  std::vector<vesklib::UserMessage> messages;
  for (const auto& t : texts) messages.push_back(BuildSimpleUserMessage(*bob, ToBytes(t)));
  std::vector<Sealed> inner(texts.size());
  std::atomic<bool> failed{false};
  ParallelFor(texts.size(), [&](size_t i) {
    auto encoded = SerializeUserMessage(*bob, messages[i]);
    auto asym = encoded ? AsymEncryptMessage(*bob, *encoded) : Result<EncryptedMessage>(std::unexpected(encoded.error()));
    auto sym = asym ? SymEncryptPayload(*bob, asym->Data) : Result<Bytes>(std::unexpected(asym.error()));
    if (!sym) {
      failed = true;
      return;
    }
    inner[i] = {std::move(*sym), std::move(asym->Signature)};
  });
  if (failed) Die("sealing failed");

  auto session = Must(bob->GetDRSession(), "Alice's ratchet");
  vesklib::ToServerMessage request = BuildToServerMessageFromUserMessage(srv, {});
  request.clear_messages();
  auto post = [&] {
    auto body = Must(ProcessOutboundMessage(srv, request), "seal request");
    auto answer = Must(ProcessInboundServerResponse(srv, Must(HttpPostMessage(srv.Url, body, 60), "post")), "answer");
    if (answer.uuid_ack() != request.uuid()) Die("the server did not acknowledge a post");
    request = BuildToServerMessageFromUserMessage(srv, {});
    request.clear_messages();
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    auto dr = Must(session.Encrypt(inner[i].payload), "ratchet encrypt");
    vesklib::PackedUserMessage packed = PackUserMessage(*bob, dr.ciphertext, inner[i].signature);
    packed.set_dr_header(dr.header.ToJson());
    *request.add_messages() = std::move(packed);
    if (request.messages_size() == kPerRequest) post();
  }
  if (request.messages_size() > 0) post();
  Must(me.Peers.StorePeer(bob), "store Alice's record of Bob");
}

std::vector<std::string> Texts(const std::string& prefix, int n) {
  std::vector<std::string> t;
  for (int i = 0; i < n; ++i) t.push_back(prefix + " " + std::to_string(i));
  return t;
}

// Every expected line, in order, among the run's standard output.
void CheckPrinted(const std::string& out, const std::vector<std::string>& texts) {
  std::istringstream in(out);
  std::string line;
  size_t next = 0;
  while (std::getline(in, line))
    if (next < texts.size() && line == "Alice > " + texts[next]) ++next;
  if (next != texts.size())
    Die("printed " + std::to_string(next) + " of " + std::to_string(texts.size()) + " messages in order");
}

// Rows in Bob's message databases and files left in his inbox.
std::pair<int64_t, int> BobsState(const testing::TempHome& bob) {
  int64_t rows = 0;
  int inbox = 0;
  const std::string suffix = GetConfig().DbSuffix;
  for (const auto& dir : std::filesystem::directory_iterator(bob.file(".vesk"))) {
    if (!dir.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = f.path().filename().string();
      if (f.is_directory() && name == "inbox") {
        for (const auto& e : std::filesystem::directory_iterator(f.path())) (void)e, ++inbox;
        continue;
      }
      // A message database: a regular file whose first octets are SQLite's header.
      if (!f.is_regular_file() || (!suffix.empty() && !name.ends_with(suffix))) continue;
      std::ifstream probe(f.path(), std::ios::binary);
      char head[16] = {};
      probe.read(head, sizeof head);
      if (std::string(head, 15) != "SQLite format 3") continue;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(f.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM message", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
          rows += sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
    }
  }
  return {rows, inbox};
}

// Derivations of one plain run of Bob counted under gdb; -1 without gdb.
int CountDerivations(const testing::TempHome& bob, const std::string& scratch, std::string* out) {
  if (!HaveGdb()) return -1;
  auto [n, printed] = CountedRun(bob, scratch, {});
  if (out) *out = printed;
  return n;
}

// The load average over the last minute, as the kernel reports it.
double LoadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  SilenceProtobufLogs();

  testing::TempHome alice("alice"), bob("bob");
  if (!alice.usable()) Die("libnss_wrapper is needed to isolate the homes");
  const std::string scratch = alice.path() + "/../scratch";
  Must(MkdirAll(scratch + "/server", 0700), "scratch folder");
  LocalServer server(scratch + "/server");

  auto t0 = Clock::now();
  MakeContacts(alice, bob, server.url());
  const double tContacts = Seconds(Clock::now() - t0);
  // An empty first run: Bob's later runs then differ only by what waits.
  Vesk(bob, {});

  const auto texts = Texts("bench message", n);
  t0 = Clock::now();
  AliceSends(alice, texts);
  const double tSend = Seconds(Clock::now() - t0);

  double c0 = ChildrenCpu();
  t0 = Clock::now();
  auto run = Vesk(bob, {});
  const double tRun = Seconds(Clock::now() - t0);
  const double cpuRun = ChildrenCpu() - c0;
  CheckPrinted(run.out, texts);
  auto [rows, inbox] = BobsState(bob);
  if (rows != n || inbox != 0)
    Die("after the run: " + std::to_string(rows) + " rows stored, " + std::to_string(inbox) + " inbox files left");

  std::vector<double> empties;
  for (int i = 0; i < 3; ++i) {
    t0 = Clock::now();
    Vesk(bob, {});
    empties.push_back(Seconds(Clock::now() - t0));
  }
  const double tEmpty = Median(empties);

  const int countedEmpty = CountDerivations(bob, scratch, nullptr);
  int countedBatch = -1;
  if (countedEmpty >= 0) {
    const auto more = Texts("counted message", kCountedMessages);
    AliceSends(alice, more);
    std::string out;
    countedBatch = CountDerivations(bob, scratch, &out);
    CheckPrinted(out, more);
    auto [rows2, inbox2] = BobsState(bob);
    if (rows2 != n + kCountedMessages || inbox2 != 0) Die("the counted run did not store its batch");
  }

  const DerivationFloor d = MeasureDerivationFloor();
  const double required = 2.0 * n + 1;
  const double floor = (2.0 * n / cores + 1) * d.wall;
  const double floorCpu = required * d.cpu;
  std::printf("receive: %d texts from one contact (shared key and ratchet), one plain run of vesk\n", n);
  std::printf("  set-up (not timed)  contacts by commands %.1f s, %d messages sealed and posted %.1f s\n", tContacts, n,
              tSend);
  PrintDerivationFloor(d);
  std::printf("  cores %u, load average %.1f\n", cores, LoadAverage());
  std::printf("  plain run, %d waiting %9.1f ms wall, %.1f ms cpu\n", n, tRun * 1e3, cpuRun * 1e3);
  std::printf("  plain run, none waiting %7.1f ms (start-up, identity and decoys, one empty poll; median of 3)\n",
              tEmpty * 1e3);
  if (countedBatch >= 0) {
    const double perMessage = static_cast<double>(countedBatch - countedEmpty) / kCountedMessages;
    std::printf("  S2K derivations     %d for a run with %d waiting, %d for a run with none: %.2f per message; "
                "required 2 per message + 1 per inbox file (%.2f)\n",
                countedBatch, kCountedMessages, countedEmpty, perMessage, 2.0 + 1.0 / kCountedMessages);
  } else {
    std::printf("  S2K derivations     n/a (no gdb)\n");
  }
  std::printf("  floor               %9.1f ms = (2 x %d / %u cores + 1) x %.1f ms\n", floor * 1e3, n, cores,
              d.wall * 1e3);
  std::printf("  ratio               %9.2f (target <= 1.5); without the empty run's time %.2f\n", tRun / floor,
              (tRun - tEmpty) / floor);
  std::printf("  cpu ratio           %9.2f (cpu of the run / (2 x %d + 1) derivations on one core; steady when other "
              "processes compete for the cores)\n",
              cpuRun / floorCpu, n);
  std::printf("  checked: %d of %d printed in order, %lld rows stored, inbox empty\n", n, n,
              static_cast<long long>(rows));
  return 0;
}
