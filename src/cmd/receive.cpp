#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/advice.h"
#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/verified.h"
#include "cmd/output.h"
#include "cmd/consumeAndPrint.h"
#include "cmd/pollFailure.h"
#include "cmd/stalledFiles.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/helpers/bgpollhelper.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// A file whose chunks stopped coming this long ago is reported as stalled.
constexpr int64_t kStalledFileSeconds = 3600;

}  // namespace

void RunReceive(const Invocation&) {
  client::Identity& id = RequireIdentity();
  RequireContactStore(id);
  // What arrives from a contact whose keys changed since it was verified.
  for (const auto& peer : id.Peers.GetPeers()) WarnIfKeysChanged(*peer);
  const client::Context& ctx = RequireContext();

  // A server that fails is passed over: receiving from the others matters
  // more. Each failure is told at once, and the run ends with status 1.
  // A full disk is advised once, under the first line it fails.
  bool pollFailed = false;
  bool diskFullTold = false;
  bool setAside = false;
  // A file arriving in chunks comes one answer at a time (servers cap an
  // answer's size): poll again while chunks keep coming.
  // The jobs of the first round serve the others: reading them again would
  // open every server record again.
  auto jobs = id.GetRequestJobs();
  for (bool more = true; more;) {
    for (auto& job : jobs) {
      auto polled = client::helpers::PollServer(ctx.folders, job, ctx.settings.httpTimeout, false);
      if (polled || !job.Server) continue;
      std::string line = PollFailureText(*job.Server, polled.error()).line;
      if (polled.error().is(ErrorKind::kNoSpace) && !std::exchange(diskFullTold, true))
        line += "\n" + DiskFullAdvice(ctx.folders, false);
      LogLine(line);
      pollFailed = true;
    }

    const InboxPass consumed = ConsumeInbox(ctx);
    if (consumed.failed) {
      if (consumed.failed->is(ErrorKind::kNoSpace) && !diskFullTold)
        FatalWithHint(ConsumeFailureText(*consumed.failed), DiskFullAdvice(ctx.folders, false));
      Fatal(ConsumeFailureText(*consumed.failed));
    }
    setAside = setAside || consumed.setAside;
    more = consumed.chunks && !pollFailed;
  }
  // A server not asked may hold the rest of a file: nothing is given up then.
  ReportStalledFiles(ctx, kStalledFileSeconds, /*expire=*/!pollFailed);

  // Delivery acknowledgements queued while consuming, and messages and
  // acknowledgements queued earlier, go out now.
  (void)PostQueued(ctx);
  if (pollFailed || setAside) std::exit(1);
}

}  // namespace vesk::cmd
