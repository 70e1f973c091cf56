#include <cstdio>
#include <cstdlib>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/serverKey.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/util/files.h"

namespace vesk::cmd {

void RunLongpoll(const Invocation& in) {
  const bool exitOnMessage = in.Bool("exit-on-message");
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);
  for (;;) {
    // Messages kept while a server was away go out as soon as it is back.
    (void)PostQueued(storage);
    auto jobs = id.GetRequestJobs();
    int64_t count = client::helpers::LongPollAllServerJobs(storage, jobs, cfg.HttpLongPoll);
    // Nothing came: the servers may have held the polls to the end, or turned
    // them away at once, which a server whose key changed does every time.
    if (count == 0) {
      bool changed = false;
      for (const auto& job : jobs)
        if (auto text = job.Server ? KeyChangedText(*job.Server) : std::nullopt) LogLine(*text), changed = true;
      if (changed) std::exit(1);
    }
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
