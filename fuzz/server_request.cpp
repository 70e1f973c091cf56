// The message server's request decoding and handling. The first octet picks
// the way in:
//   0: the rest is a POST /msg body, refused or answered as the server would;
//   1: the rest is an opened request, handled and sealed to a fixed client;
//   2: the rest is a request, sealed by that client and posted whole.
// Any answer with status 200 must open with the client's key and decode.
// Long polls are never held here (the longest hold is 0).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/schema.h"
#include "lib/util/random.h"
#include "server/server.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<vesk::server::MessageServer> server;
  vesk::KeyPair client;

  Fixture() {
    vesk::SilenceProtobufLogs();
    dir = std::filesystem::temp_directory_path() / ("vesk-fuzz-server-" + vesk::RandomAlphanumeric(10));
    vesk::server::Options o;
    o.dataDir = dir.string();
    o.maxHoldSeconds = 0;
    o.maxBodyBytes = 1 << 20;
    auto s = vesk::server::MessageServer::Open(o);
    auto kp = vesk::NewKeyPair();
    if (!s || !kp) std::abort();
    server = std::move(*s);
    client = *kp;
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void CheckAnswer(const vesk::server::Reply& r) {
  if (r.status != 200) {
    // Refusals are client errors (bad, replayed, over a limit) or the server's own.
    if (r.status < 400 || r.status > 599) std::abort();
    if (r.body.empty()) std::abort();
    return;
  }
  auto& f = Get();
  vesklib::PackedServerMessage env;
  if (!vesk::Decode(r.body, env)) std::abort();
  auto plain = vesk::AsymDecryptAndCheck(f.client.Private, f.server->PublicKey(), vesk::ToBytes(env.payload()),
                                         vesk::ToBytes(env.signature()));
  if (!plain) std::abort();
  vesklib::FromServerMessage answer;
  if (!vesk::Decode(*plain, answer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = Get();
  if (size == 0) {
    if (f.server->HandleMessage("").status != 400) std::abort();
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = f.server->HandleMessage(rest);
      if (r.status == 200) CheckAnswer(r);
      // Garbage gets 400, or 403 when it holds a signature dated off the clock.
      else if (r.status != 400 && r.status != 403) std::abort();
      return 0;
    }
    case 1: {
      vesklib::ToServerMessage req;
      if (!vesk::Decode(rest, req)) return 0;
      CheckAnswer(f.server->Answer(req, f.client.Public));
      return 0;
    }
    default: {
      auto sealed = vesk::AsymEncryptAndSign(f.server->PublicKey(), f.client.Private, vesk::ToBytes(rest));
      if (!sealed) std::abort();
      vesklib::PackedServerMessage env;
      env.set_from(f.client.Public);
      env.set_payload(std::string(sealed->Data.begin(), sealed->Data.end()));
      env.set_signature(std::string(sealed->Signature.begin(), sealed->Signature.end()));
      auto body = vesk::Encode(env);
      if (!body) std::abort();
      CheckAnswer(f.server->HandleMessage(vesk::ToString(*body)));
      return 0;
    }
  }
}
