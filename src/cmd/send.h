// What `send` and `sendFile` share: posting the sealed request to the chosen
// server and reporting its answer.
#pragma once

#include "messages.pb.h"

#include <string>

#include "lib/client/context.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Posts `request` (carrying `packed`, the message sealed for the contact;
// `sealed` is the request sealed for srv, or empty) to srv through the one
// exchange with a server, and reports it taken (ReportTaken): the
// acknowledgement is recorded in the sender's stored copy (`stored`, a row
// of `peer`'s databases).
// A refusal a later run can mend (unreachable, clock, rate limit, server
// full, replayed) keeps `packed` in the send queue (QueueAndExit, status 75);
// any other ends the run with its sentence and status 1, and the stored copy
// stays unacknowledged. With --json, a result line goes to standard output
// (PrintSendResult).
void PostAndReport(client::Server& srv, const client::PeerPtr& peer, const client::InternalUserMessage& stored,
                   const vesklib::PackedUserMessage& packed, size_t position, const vesklib::ToServerMessage& request,
                   const Bytes& sealed = {});

// What follows a post the server took: "Message received by server : <ack>"
// on standard error when ack (its uuid_ack) is not empty, and the ack with
// the time recorded in the stored copy, empty or not; a failure to record it
// is printed and does not fail the run.
void ReportTaken(const client::Context& ctx, const client::Peer& peer, const client::InternalUserMessage& stored,
                 const std::string& ack);

// Posts a sealed request (`sealed`: request sealed for srv, or empty) through
// the one exchange with a server: the server's acknowledgement uuid, or the
// refusal, in words, that a later run can mend. Any other refusal ends the
// run with its sentence (status 1).
Result<std::string> PostOnce(client::Server& srv, const vesklib::ToServerMessage& request, const Bytes& sealed);

// Exit status of a run whose work is kept for a later run.
inline constexpr int kExitQueued = 75;

// Keeps `packed` (sealed for the contact) in the send queue, listing the
// contact's server at `position` first: the cause and "Message queued: the
// next run of vesk posts it" go to standard error (with --json, a result
// line with status "queued" to standard output), and the run ends with
// status 75.
// `messageUuid` (the stored copy's status uuid) names the queued file, so
// that history can tell the message is waiting.
[[noreturn]] void QueueAndExit(const client::Peer& peer, const vesklib::PackedUserMessage& packed, size_t position,
                               const Error& cause, const std::string& messageUuid);

// With --json: {"contact":..., "status":"sent"|"queued", "server_ack":<uuid or null>}.
void PrintSendResult(const client::Peer& peer, const std::string& status, const std::string& serverAck);

// Posts what waits in the contact's send queue (SendContactQueue), reporting
// as PostQueued does; the number of its user messages still waiting, behind
// which a new message must wait.
size_t PostContactQueue(const client::Context& ctx, const client::Peer& peer);

// Posts what waits in the send queues of the context's identity
// (SendQueuedJobs): "Message received by server : <uuid_ack>" on standard
// error for each user message posted with a non-empty uuid_ack, and, on
// every run, one line for each user message still waiting after the
// configured age. Returns false when a
// message is still waiting for that long.
bool PostQueued(const client::Context& ctx);

}  // namespace vesk::cmd
