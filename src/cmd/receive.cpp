#include <cstdio>

#include "cmd/commands.h"
#include "cmd/log.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"

namespace vesk::cmd {

void RunReceive() {
  client::Identity& id = RequireIdentity();
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);

  // A server that fails is passed over: receiving from the others matters more.
  for (auto& job : id.GetRequestJobs()) (void)client::helpers::PollServer(storage, job, cfg.HttpTimeOut, false);

  for (const auto& path : client::helpers::ListInbox(storage)) {
    auto lines = client::helpers::ConsumeInboxFile(path);
    if (!lines) Fatal(lines.error().step + " " + lines.error().error.text());
    for (const auto& l : lines->messages) std::printf("%s\n", l.c_str());
    for (const auto& l : lines->files) std::printf("%s\n", l.c_str());
  }
  std::fflush(stdout);

  // Delivery acknowledgements queued while consuming, and earlier ones, go out now.
  (void)client::SendQueuedJobs(storage);
}

}  // namespace vesk::cmd
