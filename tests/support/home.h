// TempHome: runs the vesk binary as a user whose home directory is a fresh
// temporary folder. vesk takes its home from the system user database, so the
// run goes through libnss_wrapper (LD_PRELOAD) with passwd/group files naming
// that folder; HOME points there too. The real home is never touched.
//
//   vesk::testing::TempHome alice("alice");
//   auto r = alice.Run({"identity", "create", "Alice"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
// Header-only so every test suite can include it ("support/home.h").
// Not thread-safe per instance; separate instances are independent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Path of libnss_wrapper.so, or "" when it is not installed.
inline std::string NssWrapperLibrary() {
  if (const char* env = std::getenv("VESK_NSS_WRAPPER"); env && *env) return env;
  std::vector<std::string> candidates = {"/usr/lib/libnss_wrapper.so", "/usr/lib64/libnss_wrapper.so",
                                         "/usr/local/lib/libnss_wrapper.so"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec))
    if (entry.is_directory(ec)) candidates.push_back(entry.path().string() + "/libnss_wrapper.so");
  for (const auto& c : candidates)
    if (::access(c.c_str(), R_OK) == 0) return c;
  return "";
}

class TempHome {
 public:
  // `user` names the account in the wrapped user database; it is also the
  // folder name below the temporary root, so homes of several users differ.
  explicit TempHome(std::string user = "vesk-user") : user_(std::move(user)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    home_ = root_ + "/" + user_;
    std::filesystem::create_directories(home_);
    passwd_ = root_ + "/passwd";
    group_ = root_ + "/group";
    std::ofstream(passwd_) << user_ << ":x:" << ::getuid() << ":" << ::getgid() << ":" << user_ << ":" << home_
                           << ":/bin/sh\n";
    std::ofstream(group_) << user_ << ":x:" << ::getgid() << ":\n";
    nss_ = NssWrapperLibrary();
  }
  ~TempHome() {
    std::error_code ec;
    // Undo restrictive modes a test may have set, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The home directory (empty at first).
  const std::string& path() const { return home_; }
  // home + "/" + relative.
  std::string file(const std::string& relative) const { return home_ + "/" + relative; }
  // False when libnss_wrapper is missing: Run cannot isolate the home then.
  bool usable() const { return !nss_.empty(); }

  struct Options {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::string input;                                      // standard input
    std::string cwd;                                        // working folder; default: the home
    std::string binary;                                     // default: VESK_BIN
  };

  // Runs the binary with args (program name excluded) and waits for it.
  RunResult Run(const std::vector<std::string>& args, const Options& opt = {}) const {
    RunResult r;
    if (!usable()) {
      r.err = "libnss_wrapper.so not found: install libnss-wrapper (scripts/setup)";
      return r;
    }
    std::string binary = opt.binary;
#ifdef VESK_BIN
    if (binary.empty()) binary = VESK_BIN;
#endif
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("VESK_IDENTITY_PASSWORD");  // tests choose the password explicitly
    env["HOME"] = home_;
    env["USER"] = user_;
    env["LD_PRELOAD"] = nss_;
    env["NSS_WRAPPER_PASSWD"] = passwd_;
    env["NSS_WRAPPER_GROUP"] = group_;
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    for (const auto& [k, v] : opt.env) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
      r.err = "pipe failed";
      return r;
    }
    const std::string cwd = opt.cwd.empty() ? home_ : opt.cwd;
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : envStrings) cenv.push_back(s.data());
    cenv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // Feed stdin and drain both outputs together so no pipe fills up.
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int inFd = in[1];
    if (opt.input.empty()) {
      ::close(inFd);
      inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen || inFd >= 0) {
      std::vector<pollfd> fds;
      if (outOpen) fds.push_back({out[0], POLLIN, 0});
      if (errOpen) fds.push_back({err[0], POLLIN, 0});
      if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (const auto& p : fds) {
        if (!p.revents) continue;
        if (p.fd == inFd) {
          ssize_t w = ::write(inFd, opt.input.data() + written, opt.input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          if (w < 0 || written == opt.input.size()) {
            ::close(inFd);
            inFd = -1;
          }
          continue;
        }
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) {
          (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (p.fd == out[0] ? outOpen : errOpen) = false;
        }
      }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Reads a file below the home ("" when missing).
  std::string Read(const std::string& relative) const {
    std::ifstream f(file(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Writes a file below the home, creating its folders.
  void Write(const std::string& relative, const std::string& content, mode_t mode = 0600) const {
    std::filesystem::create_directories(std::filesystem::path(file(relative)).parent_path());
    { std::ofstream(file(relative), std::ios::binary | std::ios::trunc) << content; }
    ::chmod(file(relative).c_str(), mode);
  }
  bool Exists(const std::string& relative) const {
    struct stat st {};
    return ::stat(file(relative).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& relative) const {
    struct stat st {};
    return ::stat(file(relative).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

 private:
  std::string user_, root_, home_, passwd_, group_, nss_;
};

}  // namespace vesk::testing
