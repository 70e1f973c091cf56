// N clients post 1 KiB messages to one vesk-server on loopback and collect
// them, every request sealed and opened as the client does it. Prints the
// delivered messages per second, the server's own CPU time per accepted
// request (from /proc/<pid>/stat, so the clients' sealing on the same cores
// does not count) against the OpenPGP cost floor (one envelope open plus one
// answer seal on one core, measured in the same run), and the server's disk
// syncs per request (counted by the fault shim, preloaded without faults).
// Polls carry their lookup key's proof, as the client's do; the cost of one
// proof check is printed beside the floor.
//   server [--clients N] [--messages M]
// VESK_BENCH_SERVER names another server program to measure (an older build).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/asymcrypt.h"
#include "lib/client/server.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/keypair.h"
#include "lib/lookupproof.h"
#include "lib/schema.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The OpenPGP work the server must do per request, on one core.
double FloorSecondsPerRequest(const std::string& serverPub, const std::string& serverPriv, const vesk::KeyPair& client,
                              const vesk::Bytes& request, int rounds) {
  auto sealedReq = vesk::AsymEncryptAndSign(serverPub, client.Private, request);
  vesk::Bytes answer(64, 'a');
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto opened = vesk::AsymDecryptAndCheck(serverPriv, client.Public, sealedReq->Data, sealedReq->Signature);
    auto sealed = vesk::AsymEncryptAndSign(client.Public, serverPriv, answer);
    if (!opened || !sealed) std::abort();
  }
  return Seconds(Clock::now() - start) / rounds;
}

// What the server spends judging one poll's proof.
double ProofCheckSeconds(const std::string& serverPub, int rounds) {
  auto lookup = vesk::NewKeyPair();
  const int64_t at = vesk::UnixNow();
  auto proof = vesk::SignLookupProof(*lookup, at, serverPub);
  if (!proof) std::abort();
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (vesk::CheckLookupProof(lookup->Public, at, *proof, serverPub, at, 600) != vesk::LookupProof::kValid)
      std::abort();
  return Seconds(Clock::now() - start) / rounds;
}

// User plus system CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces, in parentheses.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8, messages = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--messages")) messages = std::atoi(argv[i + 1]);
  }
  vesk::SilenceProtobufLogs();
  auto dir = std::filesystem::temp_directory_path() / ("vesk-bench-server-" + vesk::RandomAlphanumeric(8));

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  const std::string syncFile = (dir.string() + ".syncs");
  if (pid == 0) {
    dup2(fds[1], 1);
    setenv("LD_PRELOAD", VESK_FAULT_SHIM, 1);
    setenv("VESK_FAULT_SYNC_COUNT", syncFile.c_str(), 1);
    // Every client is on loopback: one address, so its budget is raised; the
    // check itself still runs.
    const char* bin = getenv("VESK_BENCH_SERVER") ? getenv("VESK_BENCH_SERVER") : VESK_SERVER_BIN;
    execl(bin, bin, "--listen", "127.0.0.1:0", "--data", dir.c_str(), "--requests-per-minute",
          "100000000", nullptr);
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  char line[64] = {0};
  if (!fgets(line, sizeof line, out)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::string(line, strcspn(line, "\n"));

  auto id = vesk::HttpGetId(url);
  if (!id) return 1;
  std::vector<vesk::client::Server> records(clients);
  for (auto& r : records) {
    r = *vesk::client::CreateServerFromUrl(url);
    r.PublicKey = (*id)["publicKey"];
  }
  std::vector<vesk::KeyPair> lookups;
  for (int c = 0; c < clients; ++c) lookups.push_back(*vesk::NewKeyPair());
  std::error_code ec0;
  const std::string body(1024, 'm');
  std::atomic<long> requests{0};
  std::atomic<bool> failed{false};

  double cpuBefore = CpuSeconds(pid);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const auto& me = records[c];
      auto exchange = [&](const vesklib::ToServerMessage& req) -> std::optional<vesklib::FromServerMessage> {
        auto sealed = vesk::client::ProcessOutboundMessage(me, req);
        if (!sealed) return std::nullopt;
        auto answer = vesk::HttpPostMessage(me.Url, *sealed, 60);
        ++requests;
        if (!answer) return std::nullopt;
        auto opened = vesk::client::ProcessInboundServerResponse(me, *answer);
        if (!opened) return std::nullopt;
        return *opened;
      };
      const vesk::KeyPair& mine = lookups[c];
      const std::string& next = lookups[(c + 1) % clients].Public;
      for (int m = 0; m < messages; ++m) {
        vesklib::PackedUserMessage um;
        um.set_destination(next);
        um.set_payload(body);
        if (!exchange(vesk::client::BuildToServerMessageFromUserMessage(me, um))) failed = true;
      }
      int got = 0;
      uint64_t stored = 0;
      while (got < messages && !failed) {
        // As the client polls: stamped now, confirming the last answer kept.
        vesklib::ToServerMessage poll;
        auto* pr = poll.add_pull_request();
        pr->set_lookup_key(mine.Public);
        pr->set_send_timestamp(vesk::UnixNow());
        auto proof = vesk::SignLookupProof(mine, pr->send_timestamp(), me.PublicKey);
        if (!proof) {
          failed = true;
          break;
        }
        pr->set_lookup_signature(*proof);
        poll.set_timeout(30);
        poll.mutable_receipt()->set_stored(stored);
        auto nonce = vesk::RandomBytes(16);
        poll.mutable_receipt()->set_nonce(std::string(nonce.begin(), nonce.end()));
        auto a = exchange(poll);
        if (!a) {
          failed = true;
          break;
        }
        got += a->chat_size();
        if (a->receipt_token() != 0) stored = a->receipt_token();
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = Seconds(Clock::now() - start);
  double serverCpu = CpuSeconds(pid) - cpuBefore;

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(out);
  long syncs = -1;
  {
    std::ifstream in(syncFile);
    in >> syncs;
  }
  std::filesystem::remove(syncFile, ec0);

  // The floor needs the server's private key, which only the server holds; a
  // fresh pair of the same kind costs the same.
  auto serverKp = vesk::NewKeyPair();
  auto clientKp = vesk::NewKeyPair();
  vesklib::ToServerMessage sample;
  vesklib::PackedUserMessage um;
  um.set_destination(lookups[0].Public);
  um.set_payload(body);
  *sample.add_messages() = um;
  double floorSec = FloorSecondsPerRequest(serverKp->Public, serverKp->Private, *clientKp, *vesk::Encode(sample), 50);
  double proofSec = ProofCheckSeconds(serverKp->Public, 50);
  std::filesystem::remove_all(dir, ec0);

  if (failed) {
    std::fprintf(stderr, "a request failed\n");
    return 1;
  }
  long total = static_cast<long>(clients) * messages;
  double msgPerSec = total / elapsed;
  double reqPerSec = requests.load() / elapsed;
  double floorPerSec = 1.0 / floorSec;
  std::printf("clients %d, messages %ld of 1 KiB, %ld requests in %.2f s\n", clients, total, requests.load(), elapsed);
  std::printf("delivered messages/s      %.1f\n", msgPerSec);
  std::printf("requests/s                %.1f\n", reqPerSec);
  std::printf("OpenPGP floor requests/s  %.1f (one open + one seal, one core: %.2f ms)\n", floorPerSec, floorSec * 1e3);
  std::printf("ratio requests/s : floor  %.2f\n", reqPerSec / floorPerSec);
  double cpuPerRequest = serverCpu / static_cast<double>(requests.load());
  std::printf("server cpu per request    %.2f ms\n", cpuPerRequest * 1e3);
  std::printf("disk syncs per request    %.2f (%ld syncs, stop included)\n",
              static_cast<double>(syncs) / static_cast<double>(requests.load()), syncs);
  std::printf("lookup proof check        %.2f ms (%.2f of the floor; one per key a poll names)\n", proofSec * 1e3,
              proofSec / floorSec);
  std::printf("server cpu per request : floor  %.2f\n", cpuPerRequest / floorSec);
  return 0;
}
