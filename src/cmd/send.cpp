#include "cmd/send.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/serverArgs.h"
#include "cmd/verified.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/config.h"
#include "lib/client/exchange.h"
#include "lib/client/identity.h"
#include "lib/client/outgoing.h"
#include "lib/client/servermessage.h"
#include "lib/client/sendjobs.h"
#include "lib/util/sanitize.h"
#include "lib/util/time.h"

namespace vesk::cmd {

namespace {

// The chosen server's position: "a" is the first, "b" the second; a list
// ("a,b") or an empty value means the first. May be negative or beyond the
// contact's servers; the caller checks.
long serverPosition(const std::string& serverpath) {
  if (serverpath.empty() || serverpath.find(',') != std::string::npos) return 0;
  return static_cast<long>(static_cast<unsigned char>(serverpath[0])) - 97;
}

}  // namespace

void QueueAndExit(const client::Peer& peer, const vesklib::PackedUserMessage& packed, size_t position,
                  const Error& cause, const std::string& messageUuid) {
  std::fprintf(stderr, "%s\n", cause.text().c_str());
  if (auto queued = client::QueueSealed(RequireContext(), peer, packed, position, messageUuid); !queued)
    Fatal(queued.error().text());
  if (JsonOutput()) PrintSendResult(peer, "queued", "");
  std::fprintf(stderr, "Message queued: the next run of vesk posts it\n");
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(kExitQueued);
}

void PrintSendResult(const client::Peer& peer, const std::string& status, const std::string& serverAck) {
  OrderedJson o = OrderedJson::object();
  o["contact"] = peer.Name;
  o["status"] = status;
  o["server_ack"] = serverAck.empty() ? OrderedJson(nullptr) : OrderedJson(serverAck);
  PrintJson(o);
}

Result<std::string> PostOnce(client::Server& srv, const vesklib::ToServerMessage& request, const Bytes& sealed) {
  const bool hadKey = !srv.PublicKey.empty();
  auto done = client::Exchange(srv, request, 0, sealed);
  // A key fetched on the way is kept: the next answer must open with it.
  if (!hadKey && !srv.PublicKey.empty()) (void)RequireIdentity().MessageServers.StoreServer(srv);
  if (done) return done->answer.uuid_ack();
  const Error why = client::RefusalError(srv, done.error());
  // Kept for a later run whenever one can mend it; otherwise the stored
  // copy stays unacknowledged, which history shows as not sent.
  if (client::Mendable(done.error().kind)) return std::unexpected(why);
  Fatal(why.text());
}

void PostAndReport(client::Server& srv, const client::PeerPtr& peerPtr, const client::InternalUserMessage& stored,
                   const vesklib::PackedUserMessage& packed, size_t position, const vesklib::ToServerMessage& request,
                   const Bytes& sealed) {
  const client::Peer& peer = *peerPtr;
  const std::string messageUuid = stored.Status ? stored.Status->uuid() : "";
  // Earlier messages to this contact still waiting go first; while one
  // stays, this one waits behind it.
  if (const size_t waiting = PostContactQueue(RequireContext(), peer); waiting > 0)
    QueueAndExit(peer, packed, position,
                 Error(fmt::format("{} earlier message(s) to {} still wait to be posted: this one goes after them",
                                   waiting, ForTerminal(peer.Name))),
                 messageUuid);
  auto posted = PostOnce(srv, request, sealed);
  if (!posted) QueueAndExit(peer, packed, position, posted.error(), messageUuid);
  if (JsonOutput()) PrintSendResult(peer, "sent", *posted);
  ReportTaken(RequireContext(), peer, stored, *posted);
}

void ReportTaken(const client::Context& ctx, const client::Peer& peer, const client::InternalUserMessage& stored,
                 const std::string& ack) {
  if (!ack.empty()) std::fprintf(stderr, "Message received by server : %s\n", ForTerminal(ack).c_str());
  // Taken also when the server gives no id: the time says so in the copy.
  if (auto kept = client::helpers::RecordServerAck(ctx, peer, stored, ack, static_cast<uint64_t>(UnixNow())); !kept)
    std::fprintf(stderr, "the server's acknowledgement was not recorded: %s\n", kept.error().text().c_str());
}

namespace {

// Tells each user message a send queue posted and records the server's
// acknowledgement in its stored copy; tells why each one tried stays queued.
void reportPosted(const client::Context& ctx, const client::SendQueueReport& report) {
  client::Identity* me = &ctx.me;
  for (const auto& posted : report.Posted) {
    if (!posted.UuidAck.empty())
      std::fprintf(stderr, "Message received by server : %s\n", ForTerminal(posted.UuidAck).c_str());
    client::PeerPtr peer =
        me && posted.Whole && !posted.MessageUuid.empty() ? me->Peers.GetFromUid(posted.Queue) : nullptr;
    if (!peer) continue;
    if (auto kept = client::helpers::RecordServerAckByUuid(ctx, *peer, posted.MessageUuid, posted.UuidAck,
                                                           static_cast<uint64_t>(UnixNow()));
        !kept)
      std::fprintf(stderr, "the server's acknowledgement was not recorded: %s\n", kept.error().text().c_str());
  }
  for (const auto& refused : report.Refused) {
    client::PeerPtr peer = me ? me->Peers.GetFromUid(refused.Queue) : nullptr;
    std::fprintf(stderr, "Queued message to %s not posted: %s\n",
                 (peer ? ForTerminal(peer->Name) : refused.Queue).c_str(), refused.Why.text().c_str());
  }
  std::fflush(stderr);
}

}  // namespace

size_t PostContactQueue(const client::Context& ctx, const client::Peer& peer) {
  if (auto report = client::SendContactQueue(ctx, peer.Uid)) reportPosted(ctx, *report);
  auto waiting = client::PendingMessageUuids(ctx.folders.root, peer.Uid);
  return waiting ? waiting->size() : 0;
}

bool PostQueued(const client::Context& ctx) {
  auto report = client::SendQueuedJobs(ctx);
  if (!report) return true;
  reportPosted(ctx, *report);
  client::Identity* me = &ctx.me;
  for (const auto& job : report->Stale) {
    client::PeerPtr peer = me ? me->Peers.GetFromUid(job.Queue) : nullptr;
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
  if (position < 0 || position >= static_cast<long>(servers.size()))
    Fatalf("server {} not available: contact {} has {} server(s)", ForTerminal(serverpath.substr(0, 1)), ForTerminal(name), servers.size());

  auto srv = me.MessageServers.LoadServer(servers[static_cast<size_t>(position)]);
  if (!srv) Fatal(srv.error().text());
  auto out = client::helpers::StoreAndSealText(RequireContext(), peer, args[1], *srv);
  if (!out) Fatal(out.error().text());
  PostAndReport(*srv, peer, out->stored, out->packed, static_cast<size_t>(position), out->request, out->body);
}

}  // namespace vesk::cmd
