#include "lib/client/helpers/bgpollhelper.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/client/contactlock.h"
#include "lib/client/exchange.h"
#include "lib/client/helpers/deliveryreceipt.h"
#include "lib/client/helpers/invitationanswers.h"
#include "lib/client/helpers/journal.h"
#include "lib/client/identity.h"
#include "lib/client/servermessage.h"
#include "lib/client/serverkey.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/lookupproof.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

// The polling request: one pull request per lookup key of the job, from the
// user's key for the server, each signed by its lookup key for this server
// and moment (lib/lookupproof.h) so that nobody else can collect under it; a
// long poll asks the server to hold it `timeout`. A key without its private
// half goes unsigned, as a client that does not sign would send it.
vesklib::ToServerMessage BuildPollRequest(const RequestsJob& job, int64_t timeout, bool longPoll) {
  vesklib::ToServerMessage request;
  if (job.Server->UserKp) request.set_from(job.Server->UserKp->Public);
  int64_t now = UnixNow();
  for (const auto& kp : job.LookupKeys) {
    auto* r = request.add_pull_request();
    r->set_lookup_key(kp.Public);
    r->set_send_timestamp(now);
    if (kp.Private.empty()) continue;
    auto proof = SignLookupProof(kp, now, job.Server->PublicKey);
    if (proof) r->set_lookup_signature(std::move(*proof));
    else HelpersLogger().Warn("CheckMessages: SignLookupProof", {ErrorField(proof.error())});
  }
  if (longPoll) request.set_timeout(timeout);
  return request;
}

// The step a refused poll names, as it did before the exchange was one call.
const char* pollStep(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnsealable:
      return "CheckMessages: ProcessOutboundMessage";
    case ErrorKind::kDamaged:
    case ErrorKind::kKeyMismatch:
      return "CheckMessages: ProcessInboundServerResponse";
    default:
      return "CheckMessages: httpPostMessage";
  }
}

}  // namespace

Result<int64_t> PollServer(const Folders& folders, RequestsJob job, int64_t timeout, bool longPoll) {
  if (auto st = MkdirAll(folders.inbox, 0700); !st) return FailStep("CheckMessages: MkdirAll", st.error());
  if (job.LookupKeys.empty() || !job.Server) return 0;
  Server& server = *job.Server;
  // The proofs name the server's key, so it must be known before they are made.
  if (auto fetched = FetchServerKeyIfMissing(server); !fetched) {
    ServerRefusal r = KeyFetchRefusal(fetched.error());
    return FailStep(pollStep(r.kind), RefusalError(server, r));
  }
  vesklib::ToServerMessage request = BuildPollRequest(job, timeout, longPoll);
  // The server keeps what it answers until a later poll names the answer as
  // stored; whatever never landed comes again, and consumption drops repeats.
  AttachDeliveryReceipt(folders, server, request);

  auto done = Exchange(server, request, timeout);
  if (!done) return FailStep(pollStep(done.error().kind), RefusalError(server, done.error()));
  const vesklib::FromServerMessage* opened = &done->answer;

  if (opened->chat_size() > 0 || (opened->has_invitation() && opened->invitation().step() == 3)) {
    auto enc = Encode(*opened);
    if (!enc) return FailStep("CheckMessages: protobuf marshal", enc.error());
    if (auto st = WriteInboxFile(folders, *enc); !st) return FailStep("CheckMessages: WriteFile", st.error());
  }
  // Only once the answer is on disk. One not kept costs a repeat, which
  // consumption drops, so the answer in the inbox still counts.
  if (auto st = KeepDeliveryReceipt(folders, server, *opened); !st)
    HelpersLogger().Warn("CheckMessages: KeepDeliveryReceipt", {ErrorField(st.error())});
  return static_cast<int64_t>(opened->chat_size());
}

LongPollPass LongPollAllServerJobs(const Folders& folders, const std::vector<RequestsJob>& jobs, int64_t timeout) {
  if (jobs.empty()) return {};
  // Shared with tasks that may outlive this call.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int64_t> values;
    std::vector<PollFailure> failures;
    size_t running = 0;
  };
  auto q = std::make_shared<Queue>();
  q->running = jobs.size();
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread([q, folders, job = jobs[i], i, timeout] {
      auto n = PollServer(folders, job, timeout, true);
      std::lock_guard lock(q->mu);
      if (n && *n > 0) q->values.push_back(*n);
      if (!n) q->failures.push_back(PollFailure{i, n.error()});
      --q->running;
      q->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(q->mu);
  q->cv.wait(lock, [&] { return !q->values.empty() || q->running == 0; });
  return LongPollPass{q->values.empty() ? 0 : q->values.front(), q->failures};
}

namespace {

// An inbox file that cannot be read would stop every later run: it goes to
// the "inbox-failed" folder beside the inbox, reported, and the others are consumed.
Result<InboxLines> SetAside(const Folders& folders, const std::string& file, const std::string& step,
                                const Error& cause) {
  auto moved = SetInboxFileAside(folders, file);
  if (!moved) return FailStep(step, cause);
  InboxLines lines;
  lines.errors.push_back(step + " " + cause.text() + " (set aside as " + *moved + ")");
  return lines;
}

}  // namespace

Result<InboxLines> ConsumeInboxFile(const Context& ctx, const std::string& messageFilename) {
  auto hold = InboxHold::Take(ctx.folders);
  if (!hold) return FailStep("ReadMessage: ReadFile", hold.error());
  auto content = ReadFile(messageFilename);
  // Gone while this run waited for the inbox: another run consumed it.
  if (!content && content.error().kind() == ErrorKind::kNotFound) return InboxLines{};
  if (!content) return SetAside(ctx.folders, messageFilename, "ReadMessage: ReadFile", content.error());
  Identity* id = &ctx.me;
  if (IsJournal(*content)) {
    auto replayed = ReplayJournal(ctx, messageFilename, *content);
    if (!replayed && replayed.error().is(ErrorKind::kMalformed))
      return SetAside(ctx.folders, messageFilename, replayed.error().step(), replayed.error());
    return replayed;
  }
  vesklib::FromServerMessage answer;
  if (auto st = Decode(*content, answer); !st)
    return SetAside(ctx.folders, messageFilename, "ReadMessage: Unmarshal FromServerMessage", st.error());
  // Every contact addressed here is held, and reloaded, until it is stored again.
  std::vector<PeerPtr> addressed;
  for (const auto& m : answer.chat())
    if (PeerPtr p = id->Peers.GetFromMyLookupKey(m.destination())) addressed.push_back(p);
  auto holds = HoldContacts(*id, std::move(addressed));
  if (!holds) return FailStep("ReadMessage: HoldContact", holds.error());
  FinishedInvitation completed;
  if (answer.has_invitation()) completed = FinishInvitationAsInitiator(ctx, answer.invitation());
  auto lines = ConsumeAnswer(ctx, answer, messageFilename);
  if (lines && !completed.name.empty())
    lines->newContacts.insert(lines->newContacts.begin(), std::move(completed.name));
  if (lines && !completed.warning.empty()) lines->warnings.push_back(std::move(completed.warning));
  return lines;
}

}  // namespace vesk::client::helpers
