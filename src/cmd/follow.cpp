#include "cmd/follow.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/advice.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/verified.h"
#include "cmd/output.h"
#include "cmd/consumeAndPrint.h"
#include "cmd/pollFailure.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/http.h"
#include "lib/util/heap.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// How often queued messages are tried and the servers to poll looked up
// again when nothing arrives meanwhile.
constexpr auto kHousekeeping = std::chrono::seconds(30);
// A poll that comes back empty sooner than this waits the rest, so a server
// that does not hold polls is not asked in a busy loop.
constexpr auto kMinPollInterval = std::chrono::seconds(1);

// What the polling threads and the main thread share; guarded by mu.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool answered = false;  // a poll ended well since the last look: the inbox may hold an answer
  std::vector<std::pair<client::Server, Error>> failed;  // first failure of a streak
  std::vector<std::string> recovered;                                       // servers that answer again
  std::map<std::string, client::RequestsJob> jobs;                          // by server uid: what to ask next
  std::set<std::string> polling;                                            // uids with a running thread
};

// 1, 2, 4 ... 60 seconds after the first, second, third ... failure in a row.
// A failure while stopping is not counted, so failures may still be 0 here.
std::chrono::seconds Backoff(int failures) {
  return std::chrono::seconds(std::min<int64_t>(60, int64_t{1} << std::clamp(failures - 1, 0, 6)));
}

// Waits d, or less when the follower stops; false when it stops.
bool Pause(Shared& s, Clock::duration d) {
  std::unique_lock lock(s.mu);
  return !s.cv.wait_for(lock, d, [&] { return s.stopping; });
}

// One server, long poll after long poll, until its job goes or the follower stops.
void PollLoop(std::shared_ptr<Shared> s, client::Folders folders, std::string uid, int64_t timeout) {
  int failures = 0;
  bool diskFull = false;  // the streak began on a full disk, which is not the server's doing
  for (;;) {
    client::RequestsJob job;
    {
      std::lock_guard lock(s->mu);
      auto it = s->jobs.find(uid);
      if (s->stopping || it == s->jobs.end()) {
        s->polling.erase(uid);
        return;
      }
      job = it->second;
    }
    const auto started = Clock::now();
    auto polled = client::helpers::PollServer(folders, job, timeout, true);
    {
      std::lock_guard lock(s->mu);
      if (polled) {
        s->answered = true;
        if (failures > 0 && !diskFull)
          s->recovered.push_back(ForTerminal(fmt::format("server {} ({}) answers again", job.Server->Name, job.Server->Url)));
        failures = 0;
      } else if (!s->stopping && failures++ == 0) {
        s->failed.emplace_back(*job.Server, polled.error());
        diskFull = polled.error().is(ErrorKind::kNoSpace);
      }
      s->cv.notify_all();
    }
    const auto wait = !polled ? Clock::duration(Backoff(failures))
                              : *polled == 0 ? kMinPollInterval - (Clock::now() - started) : Clock::duration::zero();
    if (wait > Clock::duration::zero() && !Pause(*s, wait)) {
      std::lock_guard lock(s->mu);
      s->polling.erase(uid);
      return;
    }
  }
}

sigset_t StopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  return stopSignals;
}

// SIGINT and SIGTERM stay blocked in every thread of the follower for its
// whole life: none of them can take one by delivery (whose default action
// would end the process), and a signal sent at any moment waits until the
// follower reads it (StopOnSignals). Threads inherit the mask of the thread
// that starts them, so this must come before the first thread.
void BlockStopSignals() {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A shell starts background commands with SIGINT ignored, and an ignored
  // signal may be discarded before it is read; here it is the way to stop.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// One thread reads the stop signals and asks the others to stop. A signalfd
// reads them while they stay blocked (sigwait would unblock them in its
// thread for the wait); it also finds one that came before it existed.
void StopOnSignals(std::shared_ptr<Shared> shared) {
  const sigset_t stopSignals = StopSignals();
  const int fd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  std::thread([shared, stopSignals, fd] {
    signalfd_siginfo info;
    ssize_t n = -1;
    if (fd >= 0) {
      while ((n = read(fd, &info, sizeof info)) < 0 && errno == EINTR) {
      }
    }
    if (n != static_cast<ssize_t>(sizeof info)) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
    }
    std::lock_guard lock(shared->mu);
    shared->stopping = true;
    shared->cv.notify_all();
  }).detach();
}

// What the polling threads reported since the main thread last looked.
struct News {
  bool stop = false;
  bool answered = false;
  std::vector<std::pair<client::Server, Error>> failed;
  std::vector<std::string> recovered;
};

class Follower {
 public:
  explicit Follower(const client::Context& ctx) : ctx_(ctx), id_(ctx.me) {}

  // Until a stop signal, or a file of the inbox that cannot be consumed; the
  // exit status: 75 when a full disk still keeps an answer in the inbox.
  int Run() {
    StopOnSignals(shared_);
    int status = consume() ? 0 : 1;
    (void)PostQueued(ctx_);
    refreshJobs();
    auto housekeeping = Clock::now() + kHousekeeping;
    while (status == 0) {
      News news = waitForNews(retryAt_ ? std::min(housekeeping, *retryAt_) : housekeeping);
      for (const auto& [srv, error] : news.failed) {
        if (error.is(ErrorKind::kNoSpace)) tellDiskFull();
        else LogLine(PollFailureText(srv, error).line);
      }
      for (const auto& line : news.recovered) LogLine(line);
      if (news.stop) break;
      const bool retry = retryAt_ && Clock::now() >= *retryAt_;
      if ((news.answered || retry) && !consume()) status = 1;
      if (news.answered || Clock::now() >= housekeeping) {
        (void)PostQueued(ctx_);
        refreshJobs();
        housekeeping = Clock::now() + kHousekeeping;
      }
    }
    stop();
    if (status == 0 && !consume()) status = 1;
    if (status == 0 && retryAt_) status = 75;
    std::fflush(stdout);
    return status;
  }

 private:
  News waitForNews(Clock::time_point until) {
    News news;
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_until(lock, until, [&] {
      return shared_->stopping || shared_->answered || !shared_->failed.empty() || !shared_->recovered.empty();
    });
    news.stop = shared_->stopping;
    news.answered = std::exchange(shared_->answered, false);
    news.failed.swap(shared_->failed);
    news.recovered.swap(shared_->recovered);
    return news;
  }

  // The servers to poll and their lookup keys change with contacts made or
  // removed meanwhile (an invitation finished while consuming, for one).
  void refreshJobs() {
    std::map<std::string, client::RequestsJob> next;
    for (auto& job : id_.GetRequestJobs())
      if (job.Server) next.emplace(job.Server->GetUid(), std::move(job));
    std::lock_guard lock(shared_->mu);
    shared_->jobs = std::move(next);
    for (const auto& [uid, job] : shared_->jobs) {
      if (!shared_->polling.insert(uid).second) continue;
      pollers_.emplace_back(PollLoop, shared_, ctx_.folders, uid, client::GetConfig().HttpLongPoll);
    }
  }

  // Consumes what waits in the inbox, oldest first; false when a file cannot
  // be consumed (it stays for a later run). A full disk is waited out
  // instead: the file stays, and is tried again after a back-off.
  // A file set aside or a message dropped is told; the follower goes on.
  bool consume() {
    const InboxPass pass = ConsumeInbox(ctx_);
    // A file's chunks leave their buffers free for the next; once they stop
    // coming, the follower gives the memory back.
    if (pass.chunks) chunksSeen_ = true;
    else if (std::exchange(chunksSeen_, false)) ReturnFreedMemory();
    if (!pass.failed) {
      // Room again: a later full disk is told anew.
      diskFullTold_ = false;
      retryAt_.reset();
      retries_ = 0;
      return true;
    }
    if (pass.failed->is(ErrorKind::kNoSpace)) {
      tellDiskFull();
      retryAt_ = Clock::now() + Backoff(++retries_);
      return true;
    }
    LogLine(ConsumeFailureText(*pass.failed));
    return false;
  }

  // Once per spell of full disk, whether a poll or a consumption met it.
  bool chunksSeen_ = false;

  void tellDiskFull() {
    if (!std::exchange(diskFullTold_, true)) LogLine(DiskFullAdvice(ctx_.folders, true));
  }

  // Polls still waiting for an answer are dropped; one whose answer is
  // arriving finishes writing it into the inbox, which is consumed last.
  void stop() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopping = true;
      shared_->cv.notify_all();
    }
    AbandonWaitingRequests();
    for (auto& t : pollers_) t.join();
  }

  const client::Context& ctx_;
  client::Identity& id_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<std::thread> pollers_;
  bool diskFullTold_ = false;
  std::optional<Clock::time_point> retryAt_;  // of the inbox, while the disk is full
  int retries_ = 0;
};

// Read from the words before "--", before anything is parsed: "longpoll"
// and its --follow (-f). A guess that misses (--follow=true) only leaves the
// block to RunFollow, after the identity has opened.
bool AsksToFollow(int argc, char** argv) {
  bool longpoll = false;
  bool follow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    longpoll = longpoll || word == "longpoll";
    follow = follow || word == "--follow" || word == "-f";
  }
  return longpoll && follow;
}

}  // namespace

void HoldStopSignalsForFollower(int argc, char** argv) {
  if (AsksToFollow(argc, argv)) BlockStopSignals();
}

void RunFollow(const Invocation&) {
  // Already done in main unless the guess there missed; the follower's own
  // threads all start after this line either way.
  BlockStopSignals();
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  // What arrives from a contact whose keys changed since it was verified.
  for (const auto& peer : id.Peers.GetPeers()) WarnIfKeysChanged(*peer);
  const int status = Follower(RequireContext()).Run();
  if (status != 0) std::exit(status);
}

}  // namespace vesk::cmd
