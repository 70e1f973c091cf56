#include <cstdio>
#include <cstdlib>

#include "cmd/commands.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/files.h"

namespace vesk::cmd {

void RunLongpoll(const Args& args, bool exitOnMessage) {
  client::Identity& id = RequireIdentity();
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);
  for (;;) {
    // Messages kept while a server was away go out as soon as it is back.
    (void)PostQueued(storage);
    auto jobs = id.GetRequestJobs();
    int64_t count = client::helpers::LongPollAllServerJobs(storage, jobs, cfg.HttpLongPoll, true);
    std::printf("Received %lld message(s)\n", static_cast<long long>(count));
    std::fflush(stdout);
    if (exitOnMessage) {
      // Requests of other servers may still be running; they write inbox files
      // atomically, so ending now loses nothing they could leave half-written.
      // Skipping static destructors keeps them from racing with those tasks.
      if (std::ferror(stdout)) std::_Exit(1);
      std::_Exit(0);
    }
  }
}

}  // namespace vesk::cmd
