// A large file end to end: Alice's `vesk sendFile Bob big.bin` (a random
// file, 200 MiB by default) against a local vesk-server, then Bob's plain
// runs (`vesk`, no arguments) until the file is in and put together. Each
// side is timed as whole processes (wall, and the child's CPU from its
// rusage), and printed as a ratio to its floor, measured in the same run:
//
//   floor = required S2K derivations x one derivation
//           + file octets x (sealing passes / the primitive's throughput)
//
// One derivation counts at its own floor: SHA-256 over 16 MiB of cached data
// (floor.h). Each primitive's throughput is OpenSSL EVP in this process over
// one buffer of the length the chunks really had (read from the names of
// the chunks Bob kept), best of 7, wall and thread CPU. The floor is work on
// one core, not the least wall time a pipelined client could reach.
//
// Passes over every octet, from the code. Each OpenPGP encryption is SEIPD
// v1: AES-256-CFB and a SHA-1 modification detection code over the
// plaintext, an AES pass and a SHA-1 pass; signatures hash with SHA-512; the
// ratchet is AES-256-CTR with an HMAC-SHA256 tag.
//   sender, per chunk: public-key layer (CFB encrypt, SHA-1, SHA-512 to
//     sign), shared-key layer (CFB encrypt, SHA-1), ratchet (CTR, SHA-256),
//     server envelope (CFB encrypt, SHA-1, SHA-512 to sign); over the file,
//     the SHA-256 the last chunk carries.
//     = 3 CFB encrypt + 3 SHA-1 + 2 SHA-512 + 1 CTR + 2 SHA-256
//   receiver, per chunk: server envelope (CFB decrypt, SHA-1, SHA-512 to
//     verify), ratchet (SHA-256, CTR), shared-key layer (CFB decrypt, SHA-1),
//     public-key layer (CFB decrypt, SHA-1, SHA-512 to verify), the chunk
//     sealed to be kept (CFB encrypt, SHA-1); once all are in, each kept
//     chunk opened (CFB decrypt, SHA-1) and the whole file's SHA-256.
//     = 4 CFB decrypt + 1 CFB encrypt + 5 SHA-1 + 2 SHA-512 + 1 CTR + 2 SHA-256
// The server's passes (opening each post, sealing each poll answer) lie in
// the sides' wall time but in no floor; its CPU is shown beside them.
//
// Required derivations, from the code, for N chunks, R records in the
// contact store (the contact and the decoys made with the identity: each
// costs a derivation to try) and P plain runs:
//   sender: open the identity file (1), every contact record (R), the server
//     record (1); per chunk, seal the shared-key layer and store the contact
//     with its advanced ratchet before the chunk leaves (2N); the user's
//     copy sealed as a row, and the server's acknowledgement recorded in it
//     (2).                                                  = R + 2N + 4
//   receiver: per run, open the identity file, every contact record and the
//     server record (P x (R + 2)); per chunk (one per poll answer, as long
//     as two sealed chunks exceed the server's 8 MiB answer), open the
//     shared-key layer, keep the chunk sealed and seal the contact record
//     with its advanced ratchet (3N); once all are in, open each kept chunk
//     (N) and seal the file's row (1).            = P x (R + 2) + 4N + 1
// The derivations the runs really make are counted under gdb (a breakpoint
// on the key derivation, iterated S2Ks of at least 1 MiB only) when gdb is
// installed, on a second transfer of the same file, not timed.
//
// Set-up, not timed: Alice and Bob, each in an isolated home, make their
// identities, register the server (started with --quota-bytes 0 so that the
// whole file may wait there) and become contacts with the commands (file
// handshake). Bob's copy must have the sent file's SHA-256, and his kept
// chunks must add up to the file.
//
// Usage: bigfile [MiB]   (default 200)
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "support.h"
#include "localserver.h"
#include "twousers.h"
#include "../tests/support/home.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/kvstore.h"
#include "lib/client/storepaths.h"
#include "lib/schema.h"
#include "lib/util/files.h"

using namespace vesk;
using namespace vesk::client;
using namespace vesk::bench;

namespace {

constexpr int kPrimitiveRuns = 7;
constexpr int kMaxReceiveRuns = 5;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TvSeconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// CPU seconds of the children waited for so far; the difference around one
// waited run is that child's own rusage.
double ChildrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return TvSeconds(ru.ru_utime) + TvSeconds(ru.ru_stime);
}

// User and system CPU seconds the server has used so far.
double ServerCpu(const LocalServer& server) {
  std::ifstream in("/proc/" + std::to_string(server.pid()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Writes `octets` random octets to path and returns their SHA-256.
std::string WriteRandomFile(const std::string& path, uint64_t octets) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) Die("SHA-256");
  std::vector<unsigned char> block(1 << 20);
  for (uint64_t left = octets; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (RAND_bytes(block.data(), static_cast<int>(n)) != 1) Die("random octets");
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= n;
  }
  out.close();
  if (!out) Die("cannot write " + path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(md, len);
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) Die("SHA-256");
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(md, len);
}

// Records in the contact store of the identity in home: its contacts and the
// decoys made with it, each of which a run opening the store tries.
int ContactRecords(const testing::TempHome& home) {
  Identity& me = LoadHomeIdentity(home);
  const std::string folder = Must(StoreFolder(&me, me.Peers.DbFile), "contact store folder");
  auto store = Must(KvStore::Open(folder), "contact store");
  return static_cast<int>(Must(store->ReadAll(), "contact records").size());
}

// The chunks Bob kept for the file whose plain copy is `copy`
// (<identity folder>/files/<contact>/<transfer>_<name>, or files/ itself for
// a copy of an earlier version), as their names tell them:
// "<index>-<length>-<size>-<count>" in chunks/<contact>/<transfer>/.
struct Kept {
  int files = 0;
  uint32_t count = 0;
  uint64_t longest = 0, total = 0;
};
Kept KeptChunks(const std::string& copy) {
  namespace fs = std::filesystem;
  const fs::path plain(copy);
  const std::string transfer = plain.filename().string().substr(0, 36);
  Kept k;
  std::error_code ec;
  fs::path files = plain.parent_path();
  if (files.filename() != "files") files = files.parent_path();
  for (const auto& contact : fs::directory_iterator(files.parent_path() / "chunks", ec)) {
    for (const auto& e : fs::directory_iterator(contact.path() / transfer, ec)) {
      unsigned index = 0, count = 0;
      unsigned long long length = 0, size = 0;
      char extra = 0;
      if (std::sscanf(e.path().filename().c_str(), "%u-%llu-%llu-%u%c", &index, &length, &size, &count, &extra) != 4)
        continue;
      ++k.files;
      k.count = count;
      k.longest = std::max<uint64_t>(k.longest, length);
      k.total += length;
    }
  }
  return k;
}

struct Timed {
  double wall = 0, cpu = 0, server = 0;  // seconds; server: the server's CPU meanwhile
  int runs = 0;
};

// Alice's send, timed.
Timed Send(const testing::TempHome& alice, const LocalServer& server) {
  const double c0 = ChildrenCpu(), s0 = ServerCpu(server);
  const auto t0 = Clock::now();
  auto r = alice.Run({"sendFile", "Bob", "big.bin"});
  Timed t{Seconds(Clock::now() - t0), ChildrenCpu() - c0, ServerCpu(server) - s0, 1};
  if (r.status != 0 || r.err.find("Message received by server : ") == std::string::npos)
    Die("sendFile failed (" + std::to_string(r.status) + "): " + r.out + r.err);
  return t;
}

// The plain copy a run printed for Alice's big.bin ("" when it printed none).
std::string PrintedCopy(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  bool after = false;
  while (std::getline(in, line)) {
    if (after && line.starts_with("    file: ")) return line.substr(10);
    after = line == "Alice > file://big.bin";
  }
  return "";
}

// Bob's plain runs until one prints the file, timed together; `run` makes
// one run and returns its standard output.
std::string Receive(const std::function<std::string()>& run, Timed* timed, const LocalServer* server) {
  for (int i = 0; i < kMaxReceiveRuns; ++i) {
    const double c0 = ChildrenCpu(), s0 = server ? ServerCpu(*server) : 0;
    const auto t0 = Clock::now();
    const std::string out = run();
    if (timed) {
      timed->wall += Seconds(Clock::now() - t0);
      timed->cpu += ChildrenCpu() - c0;
      timed->server += server ? ServerCpu(*server) - s0 : 0;
      timed->runs++;
    }
    if (auto copy = PrintedCopy(out); !copy.empty()) return copy;
  }
  Die("the file was not in after " + std::to_string(kMaxReceiveRuns) + " plain runs");
}

// One primitive over the chunk-sized buffer: best of kPrimitiveRuns.
struct Rate {
  const char* name;
  double wall = 1e9, cpu = 1e9;  // seconds per buffer
};

Rate Measure(const char* name, const std::function<void()>& pass) {
  Rate r{name};
  pass();
  for (int i = 0; i < kPrimitiveRuns; ++i) {
    const auto t0 = Clock::now();
    const double c0 = FloorThreadCpu();
    pass();
    r.cpu = std::min(r.cpu, FloorThreadCpu() - c0);
    r.wall = std::min(r.wall, Seconds(Clock::now() - t0));
  }
  return r;
}

void Cipher(const EVP_CIPHER* cipher, bool encrypt, const std::vector<unsigned char>& in,
            std::vector<unsigned char>& out) {
  static const unsigned char key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) Die("cipher failed");
}

void Digest(const EVP_MD* md, const std::vector<unsigned char>& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(in.data(), in.size(), out, &len, md, nullptr) != 1) Die("digest failed");
}

struct Rates {
  Rate cfbEnc, cfbDec, ctr, sha1, sha256, sha512;
};

Rates MeasureRates(size_t octets) {
  std::vector<unsigned char> in(octets), out(octets + 32);
  if (RAND_bytes(in.data(), static_cast<int>(in.size())) != 1) Die("random octets");
  return {
      Measure("AES-256-CFB encrypt", [&] { Cipher(EVP_aes_256_cfb128(), true, in, out); }),
      Measure("AES-256-CFB decrypt", [&] { Cipher(EVP_aes_256_cfb128(), false, in, out); }),
      Measure("AES-256-CTR", [&] { Cipher(EVP_aes_256_ctr(), true, in, out); }),
      Measure("SHA-1", [&] { Digest(EVP_sha1(), in); }),
      Measure("SHA-256", [&] { Digest(EVP_sha256(), in); }),
      Measure("SHA-512", [&] { Digest(EVP_sha512(), in); }),
  };
}

// Passes over every octet of the file, per side (see the top of the file).
struct Passes {
  int cfbEnc, cfbDec, ctr, sha1, sha256, sha512;
};
constexpr Passes kSenderPasses{3, 0, 1, 3, 2, 2};
constexpr Passes kReceiverPasses{1, 4, 1, 5, 2, 2};

struct Floor {
  double wall = 0, cpu = 0;
};

// The passes over `octets`, at rates measured over buffers of `buffer` octets.
Floor PassFloor(const Passes& p, const Rates& r, uint64_t octets, uint64_t buffer) {
  const double chunks = static_cast<double>(octets) / static_cast<double>(buffer);
  auto one = [&](double Rate::*field) {
    return chunks * (p.cfbEnc * r.cfbEnc.*field + p.cfbDec * r.cfbDec.*field + p.ctr * r.ctr.*field +
                     p.sha1 * r.sha1.*field + p.sha256 * r.sha256.*field + p.sha512 * r.sha512.*field);
  };
  return {one(&Rate::wall), one(&Rate::cpu)};
}

// The load average over the last minute, as the kernel reports it.
double LoadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

std::string Counted(int n) { return n < 0 ? "n/a (no gdb)" : std::to_string(n); }

void PrintSide(const char* name, const Timed& t, const Floor& f, double mb, int required, const std::string& counted,
               const Floor& derivations, const Floor& passes) {
  std::printf("  %-8s wall %8.1f ms, cpu %8.1f ms (%d run%s); %.1f MB/s; server cpu meanwhile %.1f ms\n", name,
              t.wall * 1e3, t.cpu * 1e3, t.runs, t.runs == 1 ? "" : "s", mb / t.wall, t.server * 1e3);
  std::printf("           S2K derivations required %d, counted %s\n", required, counted.c_str());
  std::printf("           floor wall %8.1f ms (derivations %.1f + passes %.1f), cpu %8.1f ms (derivations %.1f + "
              "passes %.1f)\n",
              f.wall * 1e3, derivations.wall * 1e3, passes.wall * 1e3, f.cpu * 1e3, derivations.cpu * 1e3,
              passes.cpu * 1e3);
  std::printf("           ratio wall %.2f, cpu %.2f\n", t.wall / f.wall, t.cpu / f.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const uint64_t octets = static_cast<uint64_t>(mib) << 20;
  SilenceProtobufLogs();

  testing::TempHome alice("alice"), bob("bob");
  if (!alice.usable()) Die("libnss_wrapper is needed to isolate the homes");
  const std::string scratch = alice.path() + "/../scratch";
  Must(MkdirAll(scratch + "/server", 0700), "scratch folder");
  LocalServer server(scratch + "/server", {"--quota-bytes", "0"});

  auto t0 = Clock::now();
  MakeContacts(alice, bob, server.url());
  Vesk(bob, {});  // an empty first run: the timed ones differ only by the file
  const double tContacts = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  const std::string sent = WriteRandomFile(alice.file("big.bin"), octets);
  const double tWrite = Seconds(Clock::now() - t0);

  const Timed send = Send(alice, server);
  Timed receive;
  const std::string copy = Receive([&] { return Vesk(bob, {}).out; }, &receive, &server);
  const std::string got = FileSha256(copy);
  if (got != sent) Die("Bob's copy " + copy + " has SHA-256 " + got + ", the sent file " + sent);
  const Kept kept = KeptChunks(copy);
  if (kept.files < 2 || static_cast<uint32_t>(kept.files) != kept.count || kept.total != octets)
    Die("Bob kept " + std::to_string(kept.files) + " chunks of " + std::to_string(kept.count) + ", " +
        std::to_string(kept.total) + " octets of " + std::to_string(octets));
  const int n = kept.files;
  const int recordsAlice = ContactRecords(alice), recordsBob = ContactRecords(bob);
  const int requiredSend = recordsAlice + 2 * n + 4;
  auto requiredReceive = [&](int runs) { return runs * (recordsBob + 2) + 4 * n + 1; };

  // The same transfer again under gdb, counting derivations.
  int countedSend = -1, countedReceive = -1;
  int countedRuns = 0;
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    countedSend = CountedRun(alice, scratch, {"sendFile", "Bob", "big.bin"}).first;
    countedReceive = 0;
    const std::string again = Receive(
        [&] {
          auto [derived, out] = CountedRun(bob, scratch, {});
          countedReceive += derived;
          ++countedRuns;
          return out;
        },
        nullptr, nullptr);
    if (FileSha256(again) != sent) Die("Bob's second copy " + again + " differs from the sent file");
  }

  const DerivationFloor d = MeasureDerivationFloor();
  const Rates rates = MeasureRates(static_cast<size_t>(kept.longest));
  const Floor sendPasses = PassFloor(kSenderPasses, rates, octets, kept.longest);
  const Floor receivePasses = PassFloor(kReceiverPasses, rates, octets, kept.longest);
  const int requiredReceived = requiredReceive(receive.runs);
  const Floor sendDerivations{requiredSend * d.wall, requiredSend * d.cpu};
  const Floor receiveDerivations{requiredReceived * d.wall, requiredReceived * d.cpu};
  auto sum = [](const Floor& a, const Floor& b) { return Floor{a.wall + b.wall, a.cpu + b.cpu}; };
  const Timed total{send.wall + receive.wall, send.cpu + receive.cpu, send.server + receive.server,
                    send.runs + receive.runs};
  const double mb = static_cast<double>(octets) / 1e6;

  std::printf("bigfile: %d MiB (%llu octets) from Alice to Bob (shared key and ratchet), sendFile then plain runs; "
              "%d chunks of at most %llu octets\n",
              mib, static_cast<unsigned long long>(octets), n, static_cast<unsigned long long>(kept.longest));
  std::printf("  set-up (not timed)  contacts by commands %.1f s, random file written %.1f s; contact records "
              "(contact and decoys) Alice %d, Bob %d\n",
              tContacts, tWrite, recordsAlice, recordsBob);
  PrintDerivationFloor(d);
  std::printf("  cores %u, load average %.1f (other processes on the cores lengthen the wall times)\n",
              std::max(1u, std::thread::hardware_concurrency()), LoadAverage());
  std::printf("  primitives over %llu octets, best of %d (ms wall/cpu):", static_cast<unsigned long long>(kept.longest),
              kPrimitiveRuns);
  for (const Rate* r : {&rates.cfbEnc, &rates.cfbDec, &rates.ctr, &rates.sha1, &rates.sha256, &rates.sha512})
    std::printf(" %s %.2f/%.2f;", r->name, r->wall * 1e3, r->cpu * 1e3);
  std::printf("\n  passes over the file: sender 3 CFB encrypt + 3 SHA-1 + 2 SHA-512 + 1 CTR + 2 SHA-256; receiver "
              "4 CFB decrypt + 1 CFB encrypt + 5 SHA-1 + 2 SHA-512 + 1 CTR + 2 SHA-256\n");
  PrintSide("send", send, sum(sendDerivations, sendPasses), mb, requiredSend, Counted(countedSend), sendDerivations,
            sendPasses);
  std::string receiveCounted = Counted(countedReceive);
  if (countedReceive >= 0 && countedRuns != receive.runs)
    receiveCounted += " in " + std::to_string(countedRuns) + " runs (required " +
                      std::to_string(requiredReceive(countedRuns)) + " for those)";
  PrintSide("receive", receive, sum(receiveDerivations, receivePasses), mb, requiredReceived, receiveCounted,
            receiveDerivations, receivePasses);
  PrintSide("total", total, sum(sum(sendDerivations, sendPasses), sum(receiveDerivations, receivePasses)), mb,
            requiredSend + requiredReceived,
            countedSend < 0 ? Counted(-1) : std::to_string(countedSend + countedReceive),
            sum(sendDerivations, receiveDerivations), sum(sendPasses, receivePasses));
  std::printf("  checked: Bob's copy has the sent file's SHA-256 (%s...), his %d kept chunks add up to the file\n",
              sent.substr(0, 16).c_str(), n);
  return 0;
}
