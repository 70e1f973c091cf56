// What the end-to-end benchmarks share: two users of vesk in temporary
// homes made contacts by the commands themselves, and a vesk run counted
// under gdb. VESK_BIN is defined by the build.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "../tests/support/home.h"
#include "lib/client/config.h"
#include "lib/client/identity.h"

namespace vesk::bench {

// Runs vesk with args in home and dies unless it exits 0.
inline testing::RunResult Vesk(const testing::TempHome& home, const std::vector<std::string>& args) {
  auto r = home.Run(args);
  std::string line;
  for (const auto& a : args) line += " " + a;
  if (r.status != 0) Die("vesk" + line + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
  return r;
}

inline void Hand(const testing::TempHome& from, const testing::TempHome& to, const std::string& name) {
  std::error_code ec;
  std::filesystem::copy_file(from.file(name), to.file(name), std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) Die("copy " + name + ": " + ec.message());
}

// Both identities, the server, and the four-step file handshake (Alice
// invites): a contact with a shared key and a ratchet.
inline void MakeContacts(const testing::TempHome& alice, const testing::TempHome& bob, const std::string& url) {
  Vesk(alice, {"identity", "create", "Alice"});
  Vesk(bob, {"identity", "create", "Bob"});
  Vesk(alice, {"server", "add", "s0", url});
  Vesk(bob, {"server", "add", "s0", url});
  Vesk(alice, {"invitation", "create", "Bob", url});
  Hand(alice, bob, "Alice-Bob.vkiv");
  Vesk(bob, {"invitation", "answer", "Alice-Bob.vkiv", url});
  Hand(bob, alice, "Bob-Alice.vkiv");
  Vesk(alice, {"invitation", "accept", "Bob-Alice.vkiv"});
  Hand(alice, bob, "Alice-Bob-step3.vkiv");
  Vesk(bob, {"invitation", "finalize", "Alice-Bob-step3.vkiv"});
}

// The identity of the user in home, loaded in this process and made the
// configuration's own; kept for the process's life since the configuration
// holds a raw pointer to it.
inline client::Identity& LoadHomeIdentity(const testing::TempHome& home) {
  client::Config& cfg = client::GetConfig();
  cfg.SetIdentity(nullptr);
  cfg.Clean();
  Must(cfg.Load(home.file(".vesk/cli-config")), "configuration");
  static std::vector<std::shared_ptr<client::Identity>> held;
  held.push_back(Must(client::LoadIdentity(cfg.StoragePath + "veskid", kPassword), "identity"));
  return *held.back();
}

inline bool HaveGdb() { return ::access("/usr/bin/gdb", X_OK) == 0; }

// Runs vesk with args under gdb in home: how often it derived a key with an
// iterated S2K of at least 1 MiB, and what gdb printed. Dies unless vesk
// exited normally.
inline std::pair<int, std::string> CountedRun(const testing::TempHome& home, const std::string& scratch,
                                              const std::vector<std::string>& args) {
  const std::string script = scratch + "/count.gdb";
  std::ofstream(script) << "set pagination off\n"
                           "set confirm off\n"
                           "set print thread-events off\n"
                           "break vesk::pgp::DeriveKey if s2k.type == 3 && s2k.coded >= 192\n"
                           "commands\nsilent\ncontinue\nend\n"
                           "run\n"
                           "info breakpoints\n";
  testing::TempHome::Options opt;
  opt.binary = "/usr/bin/gdb";
  std::vector<std::string> gdbArgs = {"-nx", "-batch", "-x", script, "--args", VESK_BIN};
  gdbArgs.insert(gdbArgs.end(), args.begin(), args.end());
  auto r = home.Run(gdbArgs, opt);
  if (r.out.find("exited normally") == std::string::npos) Die("vesk under gdb failed:\n" + r.out + r.err);
  std::smatch m;
  int n = 0;
  if (std::regex_search(r.out, m, std::regex("breakpoint already hit (\\d+) time"))) n = std::stoi(m[1]);
  return {n, r.out};
}

}  // namespace vesk::bench
