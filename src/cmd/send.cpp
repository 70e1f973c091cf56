/*
 * Runs the text send command and turns what the send library reports into printed lines and an
 * exit status. RunSend settles the identity, contact and server before it hands the text over;
 * PrintEarlier then tells what happened to messages already waiting, and FinishSend tells the
 * outcome of this one. PostQueued does the same for whole send queues and shares reportPosted with
 * PrintEarlier. Lines for people go to standard error, which leaves standard output to the JSON
 * result.
 */
#include "cmd/send.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/advice.h"
#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/serverArgs.h"
#include "cmd/verified.h"
#include "lib/client/identity.h"
#include "lib/client/sendjobs.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {

// The chosen server's position: "a" is the first, "b" the second; a list
// ("a,b") or an empty value means the first. May be negative or beyond the
// contact's servers; the caller checks.
long serverPosition(const std::string& serverpath) {
  // A list selects position 0 whatever it holds, so "b,a" also means the first server. This test
  // also keeps the index below off an empty string.
  if (serverpath.empty() || serverpath.find(',') != std::string::npos) return 0;
  // Only the first character counts: "b" is 98 - 97 = 1, while "B" is 66 - 97 = -31, which RunSend
  // rejects.
  return static_cast<long>(static_cast<unsigned char>(serverpath[0])) - 97;
}

}  // namespace

void PrintSendResult(const client::Peer& peer, const std::string& status, const std::string& serverAck) {
  OrderedJson o = OrderedJson::object();
  o["contact"] = peer.Name;
  o["status"] = status;
  // An empty acknowledgement is written as null, which is what a queued message gets.
  o["server_ack"] = serverAck.empty() ? OrderedJson(nullptr) : OrderedJson(serverAck);
  PrintJson(o);
}

namespace {

void printUnrecorded(const Error& why) {
  std::fprintf(stderr, "the server's acknowledgement was not recorded: %s\n", why.text().c_str());
}

// Tells each user message a send queue posted and why its acknowledgement
// was not recorded, if so; tells why each one tried stays queued.
void reportPosted(const client::Context& ctx, const client::SendQueueReport& report,
                  const std::vector<std::optional<Error>>& unrecorded) {
  // Both lists run in step: entry i of unrecorded belongs to entry i of Posted. The bound check
  // below lets unrecorded be shorter.
  for (size_t i = 0; i < report.Posted.size(); ++i) {
    const auto& posted = report.Posted[i];
    if (!posted.UuidAck.empty())
      std::fprintf(stderr, "Message received by server : %s\n", ForTerminal(posted.UuidAck).c_str());
    if (i < unrecorded.size() && unrecorded[i]) printUnrecorded(*unrecorded[i]);
  }
  for (const auto& refused : report.Refused) {
    // The queue is named by a contact's uid. When no contact is found for it, the uid itself is
    // printed.
    client::PeerPtr peer = ctx.me.Peers.GetFromUid(refused.Queue);
    const std::string who = peer ? ForTerminal(peer->Name) : refused.Queue;
    std::fprintf(stderr, "Queued message to %s not posted: %s\n", who.c_str(), refused.Why.text().c_str());
    if (refused.GivenUp)
      std::fprintf(stderr, "Queued message to %s given up: no later run can mend that refusal\n", who.c_str());
  }
  std::fflush(stderr);
}

}  // namespace

void PrintEarlier(const client::Context& ctx, const client::send::EarlierMessages& earlier) {
  reportPosted(ctx, earlier.queue, earlier.unrecorded);
}

// Returns only when the server took the message; a failure or a kept message ends the process
// here, so callers must print everything else first.
void FinishSend(const client::Peer& peer, const client::send::SendResult& result) {
  using client::send::SendStage;
  if (!result) {
    const client::send::SendFailure& failed = result.error();
    switch (failed.stage) {
      // The cases need no break, because Fatal and FatalWithHint do not return.
      case SendStage::kPrepare:
        if (failed.error.step().empty()) Fatal(failed.error.text());
        FatalWithHint(fmt::format("{} {}", failed.error.text(), failed.error.step()), MessageAdvice(failed.error));
      case SendStage::kTooManyChunks:
        FatalWithHint(failed.error.text(), "raise chunksize in ~/.vesk/cli-config (chunks are at most 4 MiB)");
      case SendStage::kQueue:
        // Tells the cause that kept the message before the queue error that ends the run.
        if (failed.report.kept) std::fprintf(stderr, "%s\n", failed.report.kept->text().c_str());
        Fatal(failed.error.text());
      case SendStage::kRefused:
      case SendStage::kChunk:
        Fatal(failed.error.text());
    }
    Fatal(failed.error.text());
  }
  const client::send::SendReport& report = *result;
  // A set kept means the message was queued, not posted: its text is the cause, and the run ends
  // with kExitQueued instead of 0.
  if (report.kept) {
    std::fprintf(stderr, "%s\n", report.kept->text().c_str());
    if (JsonOutput()) PrintSendResult(peer, "queued", "");
    if (report.inChunks)
      std::fprintf(stderr, "File queued: %u of %u chunks wait; the next run of vesk posts them\n", report.queued,
                   report.messages);
    else
      std::fprintf(stderr, "Message queued: the next run of vesk posts it\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(kExitQueued);
  }
  if (JsonOutput()) PrintSendResult(peer, "sent", report.ack);
  if (!report.ack.empty()) std::fprintf(stderr, "Message received by server : %s\n", ForTerminal(report.ack).c_str());
  if (report.unrecorded) printUnrecorded(*report.unrecorded);
}

bool PostQueued(const client::Context& ctx) {
  auto report = client::SendQueuedJobs(ctx);
  // Without a report no overdue message is known, so the answer is true.
  if (!report) return true;
  // The acknowledgements are recorded first, and the errors from that are matched by index to the
  // report's posted messages.
  reportPosted(ctx, *report, client::send::RecordQueuedAcks(ctx, *report));
  for (const auto& job : report->Stale) {
    client::PeerPtr peer = ctx.me.Peers.GetFromUid(job.Queue);
    std::fprintf(stderr, "Message to %s queued since %s is not posted yet: vesk queue retry or vesk queue drop\n",
                 (peer ? ForTerminal(peer->Name) : job.Queue).c_str(), FormatRFC3339Nano(job.InsertedAt).c_str());
  }
  std::fflush(stderr);
  return report->Stale.empty();
}

void RunSend(const Invocation& in) {
  const Args& args = in.args;
  const std::string& serverpath = in.Str("serverpath");
  client::Identity& me = RequireIdentity();
  RequireContactStore(me);
  if (args.size() < 2) Fatal("send needs a contact and a message");
  const std::string& name = args[0];
  const long position = serverPosition(serverpath);

  client::PeerPtr peer = me.Peers.GetActiveFromName(name);
  if (!peer) ContactNotFound(me, name);
  WarnIfKeysChanged(*peer);
  const auto& servers = peer->ContactPullServers;
  if (servers.empty()) FatalWithHint(fmt::format("contact {} has no pull servers configured", ForTerminal(name)), NoServerHint(name));
  // The range is checked while position is still signed, since the cast to size_t below would turn
  // -31 into a huge index. With two servers, "c" gives 2 and is refused.
  if (position < 0 || position >= static_cast<long>(servers.size()))
    Fatalf("server {} not available: contact {} has {} server(s)", ForTerminal(serverpath.substr(0, 1)), ForTerminal(name), servers.size());

  auto srv = me.MessageServers.LoadServer(servers[static_cast<size_t>(position)]);
  if (!srv) Fatal(srv.error().text());
  const client::Context& ctx = RequireContext();
  auto sent = client::send::SendText(ctx, peer, *srv, args[1], static_cast<size_t>(position));
  // This must come before FinishSend, which may end the process. Success and failure both carry
  // the earlier messages, each in its own place.
  PrintEarlier(ctx, sent ? sent->earlier : sent.error().report.earlier);
  FinishSend(*peer, sent);
}

}  // namespace vesk::cmd
