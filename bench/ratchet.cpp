// Cost of one ratchet message for a busy contact, as a fraction of one S2K
// derivation (its floor: SHA-256 over 16 MiB of cached data, floor.h).
//
// Both sides carry a full state of 2000 kept keys. One round is what the client
// does per message: the sender restores its session from DrStateJson, encrypts
// 1 KiB and saves; the receiver restores, decodes the header JSON, decrypts and
// saves. Target: at most 0.05. The process keeps freed memory as the vesk
// client does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "floor.h"
#include "support.h"
#include "lib/client/ratchet/drsession.h"
#include "lib/util/heap.h"
#include "lib/util/random.h"

using namespace vesk;
using namespace vesk::client;

using namespace vesk::bench;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Side {
  std::string state;
  bool initiator;
  std::string priv, pub, root, contact;
  DRSession Session() const {
    auto s = GetDRSession(const_cast<std::string&>(state), initiator, priv, pub, root, contact, "bench");
    if (!s) {
      std::fprintf(stderr, "session: %s\n", s.error().text().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }
};

DRMessage Send(Side& s, const Bytes& plaintext) {
  auto m = s.Session().Encrypt(plaintext);
  if (!m) {
    std::fprintf(stderr, "encrypt: %s\n", m.error().text().c_str());
    std::exit(1);
  }
  return *m;
}

void Open(Side& s, const std::string& header, const Bytes& payload) {
  auto h = DRHeader::FromJson(header);
  if (!h) {
    std::fprintf(stderr, "header: %s\n", h.error().text().c_str());
    std::exit(1);
  }
  auto pt = s.Session().Decrypt(*h, payload);
  if (!pt) {
    std::fprintf(stderr, "decrypt: %s\n", pt.error().text().c_str());
    std::exit(1);
  }
}

// Fills the receiver's state with kept keys: each delivered message follows
// 999 that never arrive.
void FillKeptKeys(Side& from, Side& to) {
  Bytes small = ToBytes("x");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 999; ++i) Send(from, small);
    DRMessage m = Send(from, small);
    Open(to, m.header.ToJson(), m.ciphertext);
  }
}

size_t Kept(const Side& s) { return s.Session().State().skipped.size(); }

}  // namespace

int main() {
  KeepFreedMemoryForClient();
  auto pair = NewDRKeyPairText();
  std::string root = Base64Encode(RandomBytes(32));
  Side a{"", true, pair->privateKey, pair->publicKey, root, ""};
  Side b{"", false, "", "", root, pair->publicKey};

  FillKeptKeys(a, b);
  FillKeptKeys(b, a);
  // Both directions once more, so each side's full state includes a step.
  FillKeptKeys(a, b);
  std::printf("kept keys: sender %zu, receiver %zu; state JSON %zu and %zu octets\n", Kept(a), Kept(b),
              a.state.size(), b.state.size());

  Bytes message = RandomBytes(1024);
  const int kRounds = 200;
  std::vector<double> encrypt, decrypt;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    DRMessage m = Send(a, message);
    std::string header = m.header.ToJson();
    auto t1 = Clock::now();
    Open(b, header, m.ciphertext);
    auto t2 = Clock::now();
    encrypt.push_back(Seconds(t1 - t0));
    decrypt.push_back(Seconds(t2 - t1));
  }
  double enc = Median(encrypt), dec = Median(decrypt);
  const DerivationFloor floor = MeasureDerivationFloor();
  PrintDerivationFloor(floor);
  std::printf("encrypt (load, encrypt, save): %.3f ms\n", enc * 1e3);
  std::printf("decrypt (load, decrypt, save): %.3f ms\n", dec * 1e3);
  std::printf("ratchet message / derivation floor = %.4f (target <= 0.05)\n", (enc + dec) / floor.wall);
  return 0;
}
