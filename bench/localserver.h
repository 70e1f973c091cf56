// vesk-server on a free loopback port for the benchmarks; stopped when the
// object goes. VESK_SERVER_BIN is defined by the build.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vesk::bench {

// Starts the server as a child whose standard output is a pipe, and blocks in the constructor
// until its first line arrives, so the URL is set once construction ends; the destructor sends
// SIGTERM and reaps the child.
class LocalServer {
 public:
  // `flags`: more of vesk-server's flags.
  explicit LocalServer(const std::string& dataDir, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {VESK_SERVER_BIN, "--listen", "127.0.0.1:0", "--data", dataDir};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> cargv;
    // These pointers reach into argv's strings, so argv must stay unchanged until the child has
    // called execv.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execv(VESK_SERVER_BIN, cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // If execv fails, the child exits and the pipe closes with nothing read.
    if (line.empty()) Die("vesk-server did not start");
    auto colon = line.rfind(':');
    url_ = "http://127.0.0.1:" + line.substr(colon == std::string::npos ? 0 : colon + 1);
  }
  ~LocalServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same pid twice.
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace vesk::bench
