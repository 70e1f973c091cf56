// The whole `vesk send` path as a process, for a contact with a shared key
// and a ratchet, against a local vesk-server; printed as a ratio to its floor
// measured in the same run:
//
//   floor = required S2K derivations x one derivation + one process start
//           + one server round trip
//
// One derivation counts at its own floor: SHA-256 over 16 MiB of cached data
// (floor.h).
// The required derivations of one send: open the identity file, open the
// contact's record (the identity has no other), open the server record, seal
// the shared-key layer, seal the stored copy of the text, store the contact
// (its advanced ratchet and last message), record the server's
// acknowledgement in the stored copy: 7. The round trip is one sealed post
// of the same size to the same server, answered and opened, in-process.
// Process start is this program re-executed in the same isolated environment,
// leaving main at once. The derivations a send really makes are counted under
// gdb (a breakpoint on the key derivation, iterated S2Ks of at least 1 MiB
// only) when gdb is installed; every message is then opened as the contact
// would, so the run also checks that what was sent is readable.
//
// Usage: send [runs]   (default 10; medians are printed)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/util/time.h"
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
#include "lib/keypair.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;

using namespace vesk::bench;

namespace {

constexpr int kRequiredDerivations = 7;

using Clock = std::chrono::steady_clock;

using bench::LocalServer;

struct Keys {
  KeyPair identity, encryption, lookup;
};
Keys NewKeys() {
  return {Must(NewKeyPair(), "key pair"), Must(NewKeyPair(), "key pair"), Must(NewKeyPair(), "key pair")};
}

// Alice's state below home/.vesk, as the commands would leave it after an
// invitation with Bob: configuration, identity file, one server, one contact
// with shared key and ratchet (Alice initiates it). Returns Bob's record of Alice.
PeerPtr MakeState(const std::string& home, const std::string& url) {
  const std::string storage = home + "/.vesk/";
  Config& cfg = GetConfig();
  cfg.StoragePath = storage;
  cfg.IdentityFile = storage + "veskid";
  cfg.Chunksize = 10000000;
  cfg.ServerPollInterval = 30;
  cfg.HttpTimeOut = 5;
  cfg.HttpLongPoll = 300;
  Must(cfg.SetMemPass(kPassword), "password");
  Must(MkdirAll(storage, 0700), "storage folder");
  Must(cfg.Save(storage + "cli-config"), "configuration");

  static auto me = std::make_shared<Identity>();
  me->Nickname = "Alice";
  me->Uuid = NewUuid();
  me->StoragePath = cfg.StoragePath;
  me->RootKp = Must(NewKeyPair(), "root key");
  me->MessageServers.DbFile = NewUuid();
  me->Peers.DbFile = NewUuid();
  cfg.SetIdentity(me.get());
  Must(me->CreateFolder(), "identity folder");

  Server srv = Must(CreateServerFromUrl(url), "server record");
  srv.PublicKey = Must(HttpGetId(url), "server /id")["publicKey"];
  Must(me->MessageServers.StoreServer(srv), "store server");

  Keys alice = NewKeys(), bob = NewKeys();
  auto dr = Must(NewDRKeyPairText(), "ratchet pair");
  const std::string root = Base64Encode(RandomBytes(32));
  const std::string sym = Base64Encode(RandomBytes(32));

  auto bobRecord = std::make_shared<Peer>();
  bobRecord->Uid = NewUuid();
  bobRecord->Name = "Bob";
  bobRecord->MyName = "Alice";
  bobRecord->MyIdentity = alice.identity;
  bobRecord->MyEncryptionKp = alice.encryption;
  bobRecord->MyLookupKp = alice.lookup;
  bobRecord->MyPullServers = {url};
  bobRecord->ContactPublicKey = bob.identity.Public;
  bobRecord->ContactEncryption = bob.encryption.Public;
  bobRecord->ContactLookupKey = bob.lookup.Public;
  bobRecord->ContactPullServers = {url};
  bobRecord->MySymKey = sym;
  bobRecord->DrInitiator = true;
  bobRecord->DrKpPrivate = dr.privateKey;
  bobRecord->DrKpPublic = dr.publicKey;
  bobRecord->DrRootKey = root;
  Must(me->Peers.StorePeer(bobRecord), "store contact");
  Must(me->Save(), "identity file");

  auto aliceRecord = std::make_shared<Peer>();
  aliceRecord->Uid = NewUuid();
  aliceRecord->Name = "Alice";
  aliceRecord->MyIdentity = bob.identity;
  aliceRecord->MyEncryptionKp = bob.encryption;
  aliceRecord->MyLookupKp = bob.lookup;
  aliceRecord->ContactPublicKey = alice.identity.Public;
  aliceRecord->ContactEncryption = alice.encryption.Public;
  aliceRecord->ContactLookupKey = alice.lookup.Public;
  aliceRecord->MySymKey = sym;
  aliceRecord->DrInitiator = false;
  aliceRecord->ContactDrPublicKey = dr.publicKey;
  aliceRecord->DrRootKey = root;
  return aliceRecord;
}

// Collects Bob's waiting messages and opens each, in order, with his record.
std::vector<std::string> Receive(const std::string& url, Peer& bobSideAlice) {
  Server srv = Must(CreateServerFromUrl(url), "server record");
  srv.PublicKey = Must(HttpGetId(url), "server /id")["publicKey"];
  vesklib::ToServerMessage poll;
  auto* request = poll.add_pull_request();
  request->set_lookup_key(bobSideAlice.MyLookupKp->Public);
  request->set_send_timestamp(UnixNow());  // the server refuses polls that are not fresh
  auto body = Must(ProcessOutboundMessage(srv, poll), "seal poll");
  auto answer = Must(ProcessInboundServerResponse(srv, Must(HttpPostMessage(url, body, 30), "post poll")), "open poll");
  std::vector<std::string> texts;
  for (const auto& packed : answer.chat())
    texts.push_back(Must(ProcessInboundUserMessage(bobSideAlice, packed), "open message").data());
  return texts;
}

// Derivations of one `vesk send` counted under gdb; -1 when gdb is missing.
int CountDerivations(const testing::TempHome& home, const std::string& scratch) {
  if (!HaveGdb()) return -1;
  return CountedRun(home, scratch, {"send", "Bob", "counted"}).first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--noop") return 0;
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;

  testing::TempHome home("alice");
  if (!home.usable()) Die("libnss_wrapper is needed to isolate the home");
  const std::string scratch = home.path() + "/../scratch";
  Must(MkdirAll(scratch + "/server", 0700), "scratch folder");
  LocalServer server(scratch + "/server");
  PeerPtr bobSideAlice = MakeState(home.path(), server.url());

  int sent = 0;
  auto sendOnce = [&](const std::string& text) {
    auto t0 = Clock::now();
    auto r = home.Run({"send", "Bob", text});
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0 || r.err.find("Message received by server : ") == std::string::npos)
      Die("send failed (" + std::to_string(r.status) + "): " + r.err);
    ++sent;
    return s;
  };

  sendOnce("warm-up");
  const int counted = CountDerivations(home, scratch);
  if (counted >= 0) ++sent;

  // The server's share of a send: one sealed post of the same size, answered
  // and opened.
  Server srv = Must(CreateServerFromUrl(server.url()), "server record");
  srv.PublicKey = Must(HttpGetId(server.url()), "server /id")["publicKey"];
  vesklib::PackedUserMessage probe;
  probe.set_destination("bench-probe-" + NewUuid());
  probe.set_payload(std::string(600, 'x'));
  probe.set_signature(std::string(119, 's'));

  std::vector<double> sendTimes, startTimes, postTimes;
  testing::TempHome::Options noop;
  noop.binary = SelfPath();
  for (int i = 0; i < runs; ++i) {
    sendTimes.push_back(sendOnce("message " + std::to_string(i)));
    auto t0 = Clock::now();
    auto r = home.Run({"--noop"}, noop);
    startTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.status != 0) Die("trivial process failed: " + r.err);

    t0 = Clock::now();
    auto body = Must(ProcessOutboundMessage(srv, BuildToServerMessageFromUserMessage(srv, probe)), "seal probe");
    Must(ProcessInboundServerResponse(srv, Must(HttpPostMessage(srv.Url, body, 30), "post probe")), "open probe");
    postTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }

  auto texts = Receive(server.url(), *bobSideAlice);
  if (static_cast<int>(texts.size()) != sent) Die("Bob opened " + std::to_string(texts.size()) + " of " +
                                                  std::to_string(sent) + " messages");

  const DerivationFloor derivation = MeasureDerivationFloor();
  const double tSend = Median(sendTimes), tStart = Median(startTimes), tDerive = derivation.wall,
               tPost = Median(postTimes);
  const double floor = kRequiredDerivations * tDerive + tStart + tPost;
  std::printf("send, contact with shared key and ratchet, %d runs (medians)\n", runs);
  std::printf("  vesk send          %8.1f ms\n", tSend * 1e3);
  PrintDerivationFloor(derivation);
  std::printf("  process start      %8.1f ms\n", tStart * 1e3);
  std::printf("  S2K per send       required %d, counted %s\n", kRequiredDerivations,
              counted < 0 ? "n/a (no gdb)" : std::to_string(counted).c_str());
  std::printf("  (send - start - round trip) / derivation = %.1f\n", (tSend - tStart - tPost) / tDerive);
  std::printf("  server round trip  %8.1f ms (sealed post answered and opened)\n", tPost * 1e3);
  std::printf("  floor              %8.1f ms\n", floor * 1e3);
  std::printf("  ratio              %8.2f\n", tSend / floor);
  std::printf("  messages opened by the contact: %zu of %d\n", texts.size(), sent);
  return 0;
}
