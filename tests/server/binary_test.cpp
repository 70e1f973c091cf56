// The vesk-server program itself: port 0 printed on the first line, a clean
// stop on SIGTERM and SIGINT, and its data kept across runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "lib/util/time.h"
#include "server/fixture.h"

namespace vesk::server::testing {
namespace {

// One run of the binary with its standard output on a pipe.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VESK_SERVER_BIN));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VESK_SERVER_BIN, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~ServerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  // The first line of standard output, without its newline ("" at EOF).
  std::string FirstLine() {
    char buf[256];
    if (!fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends sig and returns the exit status (-1 when it did not exit normally).
  int StopWith(int sig) {
    kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* out_ = nullptr;
};

TEST(ServerBinaryTest, ServesStopsAndKeepsItsDataAcrossRuns) {
  TempDir dir;
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", dir.Sub("d"), "--name", "bin"};
  std::string key;
  {
    ServerProcess p(args);
    std::string port = p.FirstLine();
    ASSERT_FALSE(port.empty());
    ASSERT_GT(std::stoi(port), 0);
    auto c = ClientFor("http://127.0.0.1:" + port);
    key = c.PublicKey;
    EXPECT_EQ((*HttpGetId(c.Url))["name"], "bin");
    auto ack = Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("D", "across runs")));
    ASSERT_TRUE(ack) << ack.error().text();
    EXPECT_EQ(p.StopWith(SIGTERM), 0);
  }
  ServerProcess p(args);
  std::string port = p.FirstLine();
  ASSERT_FALSE(port.empty());
  auto c = ClientFor("http://127.0.0.1:" + port);
  EXPECT_EQ(c.PublicKey, key);
  auto got = Exchange(c, Poll({"D"}, 0, UnixNow()));  // the real server keeps the real time
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chat_size(), 1);
  EXPECT_EQ(got->chat(0).payload(), "across runs");
  EXPECT_EQ(p.StopWith(SIGINT), 0);
}

TEST(ServerBinaryTest, RefusesBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--data", dir.Sub("d")},
           {"--listen", "127.0.0.1:0"},
           {"--listen", "nonsense", "--data", dir.Sub("d")},
           {"--listen", "127.0.0.1:0", "--data", "/proc/no-such/place"},
       }) {
    ServerProcess p(args);
    EXPECT_EQ(p.FirstLine(), "");
    EXPECT_NE(p.Wait(), 0) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace vesk::server::testing
