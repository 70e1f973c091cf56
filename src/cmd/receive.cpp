#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/serverKey.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// Steps of PollServer that fail on this machine rather than at the server.
bool IsLocalPollStep(const std::string& step) {
  return step == "CheckMessages: MkdirAll" || step == "CheckMessages: WriteFile" ||
         step == "CheckMessages: protobuf marshal";
}

}  // namespace

void RunReceive(const Invocation&) {
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);

  // A server that fails is passed over: receiving from the others matters more.
  // A failure on our side (the inbox cannot be written, e.g. the disk is full)
  // is reported once the inbox is consumed, so the run does not end as a success.
  // A server whose key changed is passed over too, but the run says so and fails.
  std::optional<client::helpers::StepError> localFailure;
  std::vector<std::string> keyChanged;
  for (auto& job : id.GetRequestJobs()) {
    auto polled = client::helpers::PollServer(storage, job, cfg.HttpTimeOut, false);
    if (!polled && !localFailure && IsLocalPollStep(polled.error().step)) localFailure = polled.error();
    if (!polled && polled.error().step == "CheckMessages: ProcessInboundServerResponse")
      if (auto changed = job.Server ? KeyChangedText(*job.Server) : std::nullopt) keyChanged.push_back(*changed);
  }

  bool setAside = false;
  for (const auto& path : client::helpers::ListInbox(storage)) {
    auto lines = client::helpers::ConsumeInboxFile(path);
    if (!lines) Fatal(lines.error().step + " " + lines.error().error.text());
    // Lines carry the sender's name and text as received.
    for (const auto& l : lines->messages) std::printf("%s\n", ForTerminal(l, TerminalLines::kMany).c_str());
    // The file is gone: its lines must not die with a run killed later.
    std::fflush(stdout);
    for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
    for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    setAside = setAside || !lines->errors.empty();
  }

  // Delivery acknowledgements queued while consuming, and messages and
  // acknowledgements queued earlier, go out now.
  (void)PostQueued(storage);
  for (const auto& line : keyChanged) LogLine(line);
  if (localFailure) Fatal(localFailure->step + " " + localFailure->error.text());
  if (!keyChanged.empty() || setAside) std::exit(1);
}

}  // namespace vesk::cmd
