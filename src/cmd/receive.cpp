#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/verified.h"
#include "cmd/output.h"
#include "cmd/pollReport.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunReceive(const Invocation&) {
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  // What arrives from a contact whose keys changed since it was verified.
  for (const auto& peer : id.Peers.GetPeers()) WarnIfKeysChanged(*peer);
  const auto& cfg = client::GetConfig();
  std::string storage = JoinPath(cfg.StoragePath, id.Uuid);

  // A server that fails is passed over: receiving from the others matters
  // more. Each failure is told at once, and the run ends with status 1.
  bool pollFailed = false;
  for (auto& job : id.GetRequestJobs()) {
    auto polled = client::helpers::PollServer(storage, job, cfg.HttpTimeOut, false);
    if (polled || !job.Server) continue;
    LogLine(PollFailureText(*job.Server, polled.error()).line);
    pollFailed = true;
  }

  bool setAside = false;
  for (const auto& path : client::helpers::ListInbox(storage)) {
    auto lines = client::helpers::ConsumeInboxFile(path);
    if (!lines) Fatal(ForTerminal(lines.error().step + " " + lines.error().error.text()));
    for (const auto& m : lines->messages) PrintReceived(m);
    // The file is gone: its lines must not die with a run killed later.
    std::fflush(stdout);
    for (const auto& l : lines->warnings) LogLine(ForTerminal(l, TerminalLines::kOne));
    for (const auto& l : lines->errors) LogLine(ForTerminal(l, TerminalLines::kOne));
    setAside = setAside || !lines->errors.empty();
  }

  // Delivery acknowledgements queued while consuming, and messages and
  // acknowledgements queued earlier, go out now.
  (void)PostQueued(storage);
  if (pollFailed || setAside) std::exit(1);
}

}  // namespace vesk::cmd
