#include <cstdio>
#include <optional>
#include <string>

#include "cmd/commands.h"
#include "cmd/log.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"

namespace vesk::cmd {

namespace {

// Steps of PollServer that fail on this machine rather than at the server.
bool IsLocalPollStep(const std::string& step) {
  return step == "CheckMessages: MkdirAll" || step == "CheckMessages: WriteFile" ||
         step == "CheckMessages: protobuf marshal";
}

}  // namespace

void RunReceive() {
  client::Identity& id = RequireIdentity();
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);

  // A server that fails is passed over: receiving from the others matters more.
  // A failure on our side (the inbox cannot be written, e.g. the disk is full)
  // is reported once the inbox is consumed, so the run does not end as a success.
  std::optional<client::helpers::StepError> localFailure;
  for (auto& job : id.GetRequestJobs()) {
    auto polled = client::helpers::PollServer(storage, job, cfg.HttpTimeOut, false);
    if (!polled && !localFailure && IsLocalPollStep(polled.error().step)) localFailure = polled.error();
  }

  for (const auto& path : client::helpers::ListInbox(storage)) {
    auto lines = client::helpers::ConsumeInboxFile(path);
    if (!lines) Fatal(lines.error().step + " " + lines.error().error.text());
    for (const auto& l : lines->messages) std::printf("%s\n", l.c_str());
    for (const auto& l : lines->files) std::printf("%s\n", l.c_str());
    // The file is gone: its lines must not die with a run killed later.
    std::fflush(stdout);
  }

  // Delivery acknowledgements queued while consuming, and messages and
  // acknowledgements queued earlier, go out now.
  (void)PostQueued(storage);
  if (localFailure) Fatal(localFailure->step + " " + localFailure->error.text());
}

}  // namespace vesk::cmd
