// Receiving: the entry points of polling servers into the inbox folder and of
// consuming inbox files. Polling tasks only post requests and write inbox
// files (inboxfiles.h), so they may run on several threads. Consumption
// (consumption.h, journal.h) is driven from the caller's thread, which alone
// changes contact records; consumptions must not overlap.
#pragma once

#include <string>
#include <vector>

#include "lib/client/helpers/consumption.h"
#include "lib/client/helpers/inboxfiles.h"
#include "lib/error.h"
#include "lib/client/context.h"
#include "lib/client/pollingjobs.h"

namespace vesk::client::helpers {

// Asks one server once for its job's lookup keys; a non-empty answer becomes
// one inbox file. Returns the number of chat messages received.
Result<int64_t> PollServer(const Folders& folders, RequestsJob job, int64_t timeout, bool longPoll);

// A poll that failed: the job's place in the list given, and why.
struct PollFailure {
  size_t job = 0;
  Error error;
};

// What a pass of LongPollAllServerJobs saw by the time it returned.
struct LongPollPass {
  int64_t count = 0;                  // the first server's count that was above 0, or 0
  std::vector<PollFailure> failures;  // polls that had failed by then, in the order they ended
};

// Long-polls every job at once; returns as soon as one server reports
// messages, or when every poll has ended. Tasks still running when it
// returns go on writing their own inbox files; their failures are not seen.
LongPollPass LongPollAllServerJobs(const Folders& folders, const std::vector<RequestsJob>& jobs, int64_t timeout);

// Handles every message of one inbox file, then deletes it. On a failure the
// file stays for the next run. Each message is stored exactly once, also when
// the process is killed: once the outcome is sealed, a journal of it takes
// the inbox file's place (same name) until it is fully applied, and a later
// call on that name completes it and returns the lines of its messages.
Result<InboxLines> ConsumeInboxFile(const Context& ctx, const std::string& messageFilename);

}  // namespace vesk::client::helpers
