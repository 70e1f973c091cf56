// Helpers of the OpenPGP tests: throwaway folders, running the peer tools
// (gpg, sq, pgpdump) and walking packets.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <rnp/rnp.h>

#include "lib/keypair.h"
#include "lib/pgp/packet.h"
#include "lib/pgp/rnp.h"
#include "lib/util/encoding.h"

namespace vesk::pgptest {

// A fresh folder below /tmp (short, so gpg-agent's socket path fits), removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vpgpXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What `f` writes on standard error (file descriptor 2, libraries included).
template <typename F>
std::string CaptureStderr(F f) {
  TempDir dir;
  const std::string path = dir / "stderr";
  std::fflush(stderr);
  int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  if (saved < 0 || !file) {
    ADD_FAILURE() << "cannot redirect standard error";
    return {};
  }
  dup2(fileno(file), 2);
  std::fclose(file);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
  int status = -1;
  std::string out;  // standard output and error, merged
};

// Runs a shell command line; output is collected.
inline RunResult Run(const std::string& cmd) {
  RunResult r;
  FILE* p = popen(("(" + cmd + ") 2>&1 </dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs a command under a pseudo terminal whose input is `typed` (with printf
// %b escapes such as \n); for tools that read passwords from the terminal only.
inline RunResult RunWithTerminal(const std::string& cmd, const std::string& typed) {
  RunResult r;
  std::string line = "printf '%b' '" + typed + "' | script -qec \"" + cmd + "\" /dev/null";
  FILE* p = popen(("(" + line + ") 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void WriteFile(const std::string& path, const std::string& data) { WriteFile(path, ToBytes(data)); }

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ToBytes(ss.str());
}

inline Bytes FromBase64(const std::string& text) {
  auto b = Base64Decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

// The tags of the packets of a binary OpenPGP serialization (fixed lengths only).
inline std::vector<uint8_t> Tags(const Bytes& data) {
  std::vector<uint8_t> tags;
  size_t pos = 0;
  while (pos < data.size()) {
    auto p = pgp::ReadPacket(data.data() + pos, data.size() - pos);
    if (!p) {
      tags.push_back(pgp::PeekTag(data.data() + pos, data.size() - pos));
      break;
    }
    tags.push_back(p->tag);
    pos += p->totalLen;
  }
  return tags;
}

// The body of the n-th packet.
inline Bytes Body(const Bytes& data, size_t index) {
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    auto p = pgp::ReadPacket(data.data() + pos, data.size() - pos);
    if (!p) break;
    if (i == index) return Bytes(p->body, p->body + p->bodyLen);
    pos += p->totalLen;
  }
  return {};
}

// A key in key text form: Base64 of its export with its subkeys.
inline std::string ExportKey(const CryptoKey& key, uint32_t flags) {
  pgp::SecretBytes out;
  auto output = pgp::OutputToBuffer(&out);
  EXPECT_TRUE(output);
  EXPECT_EQ(pgp::Rnp().rnp_key_export(key.handle(), output->get(), flags | RNP_KEY_EXPORT_SUBKEYS), RNP_SUCCESS);
  output->reset();
  return Base64Encode(out.data(), out.size());
}

}  // namespace vesk::pgptest
