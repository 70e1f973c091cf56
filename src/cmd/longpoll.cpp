#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/follow.h"
#include "cmd/log.h"
#include "cmd/pollFailure.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/files.h"

namespace vesk::cmd {

void RunLongpoll(const Invocation& in) {
  const bool exitOnMessage = in.Bool("exit-on-message");
  if (in.Bool("follow")) {
    if (exitOnMessage) Fatal("longpoll: --follow keeps receiving; it does not go with --exit-on-message");
    RunFollow(in);
    return;
  }
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  const auto& cfg = client::GetConfig();
  const client::Context& ctx = RequireContext();
  int64_t idleRounds = 0;
  for (;;) {
    // Messages kept while a server was away go out as soon as it is back.
    (void)PostQueued(ctx);
    auto jobs = id.GetRequestJobs();
    auto pass = client::helpers::LongPollAllServerJobs(ctx.folders, jobs, cfg.HttpLongPoll);
    bool keyChanged = false;
    for (const auto& f : pass.failures) {
      if (!jobs[f.job].Server) continue;
      auto report = PollFailureText(*jobs[f.job].Server, f.error);
      LogLine(report.line);
      keyChanged = keyChanged || report.keyChanged;
    }
    // A server whose key changed turns every poll away: going on would only repeat that.
    if (keyChanged) std::exit(1);
    // A pass whose polls failed received nothing it could count: no "0" for it.
    if (pass.count > 0 || pass.failures.empty()) std::printf("Received %lld message(s)\n", static_cast<long long>(pass.count));
    std::fflush(stdout);
    if (exitOnMessage) {
      // Requests of other servers may still be running; they write inbox files
      // atomically, so ending now loses nothing they could leave half-written.
      // Skipping static destructors keeps them from racing with those tasks.
      if (std::ferror(stdout) || !pass.failures.empty()) std::_Exit(1);
      std::_Exit(0);
    }
    // Polls that end at once (servers away, or nothing to ask for) would
    // otherwise turn the loop into a busy one: wait 1, 2, 4 ... 60 seconds.
    if (pass.count == 0 && (jobs.empty() || !pass.failures.empty())) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min<int64_t>(60, int64_t{1} << std::min<int64_t>(idleRounds, 6))));
      ++idleRounds;
    } else {
      idleRounds = 0;
    }
  }
}

}  // namespace vesk::cmd
