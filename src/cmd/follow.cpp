#include "cmd/follow.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/pollReport.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/http.h"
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
  std::vector<std::pair<client::Server, client::helpers::StepError>> failed;  // first failure of a streak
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
void PollLoop(std::shared_ptr<Shared> s, std::string storage, std::string uid, int64_t timeout) {
  int failures = 0;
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
    auto polled = client::helpers::PollServer(storage, job, timeout, true);
    {
      std::lock_guard lock(s->mu);
      if (polled) {
        s->answered = true;
        if (failures > 0) s->recovered.push_back(ForTerminal(fmt::format("server {} ({}) answers again", job.Server->Name, job.Server->Url)));
        failures = 0;
      } else if (!s->stopping && failures++ == 0) {
        s->failed.emplace_back(*job.Server, polled.error());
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

}  // namespace

void RunFollow(const Invocation&) {
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  const auto& cfg = client::GetConfig();
  const std::string storage = JoinPath(cfg.StoragePath, id.Uuid);
  Output out(id);

  // SIGINT and SIGTERM are taken by one thread, which asks the others to stop;
  // every thread started from here on inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A shell starts background commands with SIGINT ignored, and an ignored
  // signal never reaches sigwait; here it is the way to stop.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  auto shared = std::make_shared<Shared>();
  std::thread([shared, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::lock_guard lock(shared->mu);
    shared->stopping = true;
    shared->cv.notify_all();
  }).detach();

  std::vector<std::thread> pollers;
  // The servers to poll and their lookup keys change with contacts made or
  // removed meanwhile (an invitation finished while consuming, for one).
  auto refreshJobs = [&] {
    std::map<std::string, client::RequestsJob> next;
    for (auto& job : id.GetRequestJobs())
      if (job.Server) next.emplace(job.Server->GetUid(), std::move(job));
    std::lock_guard lock(shared->mu);
    shared->jobs = std::move(next);
    for (const auto& [uid, job] : shared->jobs) {
      if (!shared->polling.insert(uid).second) continue;
      pollers.emplace_back(PollLoop, shared, storage, uid, cfg.HttpLongPoll);
    }
  };
  // Consumes what waits in the inbox, oldest first; false when a file cannot
  // be consumed (it stays for a later run).
  auto consume = [&] {
    for (const auto& path : client::helpers::ListInbox(storage)) {
      auto lines = client::helpers::ConsumeInboxFile(path);
      if (!lines) {
        LogLine(lines.error().step + " " + lines.error().error.text());
        return false;
      }
      for (const auto& l : lines->messages) out.Received(l);
      std::fflush(stdout);
      // A file set aside or a message dropped is told; the follower goes on.
      for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
      for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    }
    return true;
  };

  int status = 0;
  if (!consume()) status = 1;
  (void)PostQueued(storage);
  refreshJobs();
  auto housekeeping = Clock::now() + kHousekeeping;
  while (status == 0) {
    bool answered = false, stop = false;
    std::vector<std::pair<client::Server, client::helpers::StepError>> failed;
    std::vector<std::string> recovered;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait_until(lock, housekeeping, [&] {
        return shared->stopping || shared->answered || !shared->failed.empty() || !shared->recovered.empty();
      });
      stop = shared->stopping;
      answered = std::exchange(shared->answered, false);
      failed.swap(shared->failed);
      recovered.swap(shared->recovered);
    }
    for (const auto& [srv, error] : failed) LogLine(PollFailureText(srv, error).line);
    for (const auto& line : recovered) LogLine(line);
    if (stop) break;
    if (answered) {
      if (!consume()) status = 1;
      (void)PostQueued(storage);
    }
    if (answered || Clock::now() >= housekeeping) {
      if (!answered) (void)PostQueued(storage);
      refreshJobs();
      housekeeping = Clock::now() + kHousekeeping;
    }
  }

  // Polls still waiting for an answer are dropped; one whose answer is
  // arriving finishes writing it into the inbox, which is consumed last.
  {
    std::lock_guard lock(shared->mu);
    shared->stopping = true;
    shared->cv.notify_all();
  }
  AbandonWaitingRequests();
  for (auto& t : pollers) t.join();
  if (status == 0 && !consume()) status = 1;
  std::fflush(stdout);
  if (status != 0) std::exit(status);
}

}  // namespace vesk::cmd
