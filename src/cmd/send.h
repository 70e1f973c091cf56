// What `send` and `sendFile` share: posting the sealed request to the chosen
// server and reporting its answer.
#pragma once

#include "messages.pb.h"

#include <string>

#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Posts body to srv's "/msg" (its Url: login and password are not sent),
// opens the answer and prints "Message received by server : <uuid_ack>" on
// standard error when it carries one. A failed post or an answer that does
// not open is printed on standard error and ends the run with status 1: the
// message was not delivered. The server's acknowledgement is recorded in the
// sender's stored copy of the message (`stored`, a row of `peer`'s
// databases); a failure to record it is printed on standard error but does
// not fail the run: the message was delivered.
// A post that fails because the server cannot be reached (kUnreachable)
// keeps `packed` (the message sealed for the contact) in the send queue,
// listing the contact's server at `position` first: the cause and "Message
// queued: the next run of vesk posts it" go to standard error and the run ends
// with status 75 (QueueAndExit). With --json, a result line goes to standard
// output once the answer opened (PrintSendResult).
void PostAndReport(const client::Server& srv, const Bytes& body, const client::PeerPtr& peer,
                   const client::InternalUserMessage& stored, const vesklib::PackedUserMessage& packed,
                   size_t position);

// Exit status of a run whose work is kept for a later run.
inline constexpr int kExitQueued = 75;

// Keeps `packed` (sealed for the contact) in the send queue, listing the
// contact's server at `position` first: the cause and "Message queued: the
// next run of vesk posts it" go to standard error (with --json, a result
// line with status "queued" to standard output), and the run ends with
// status 75.
[[noreturn]] void QueueAndExit(const client::Peer& peer, const vesklib::PackedUserMessage& packed, size_t position,
                               const Error& cause);

// With --json: {"contact":..., "status":"sent"|"queued", "server_ack":<uuid or null>}.
void PrintSendResult(const client::Peer& peer, const std::string& status, const std::string& serverAck);

// Posts what waits in the send queues of the identity folder `storage`
// (SendQueuedJobs): "Message received by server : <uuid_ack>" on standard
// error for each user message posted, and, on every run, one line for each
// user message still waiting after the configured age. Returns false when a
// message is still waiting for that long.
bool PostQueued(const std::string& storage);

}  // namespace vesk::cmd
