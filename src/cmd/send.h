// What `send` and `sendFile` share: reporting a send the library did
// (lib/client/send) line by line, and posting the send queues.
#pragma once

#include <string>

#include "lib/client/context.h"
#include "lib/client/peer.h"
#include "lib/client/send/send.h"

namespace vesk::cmd {

// Exit status of a run whose work is kept for a later run.
inline constexpr int kExitQueued = 75;

// With --json: {"contact":..., "status":"sent"|"queued", "server_ack":<uuid or null>}.
void PrintSendResult(const client::Peer& peer, const std::string& status, const std::string& serverAck);

// The lines of the contact's waiting messages a send posted first, on
// standard error: "Message received by server : <uuid_ack>" for each posted
// with a non-empty uuid_ack, and why each one tried stays queued.
void PrintEarlier(const client::Context& ctx, const client::send::EarlierMessages& earlier);

// Ends a send: a failure with its sentence (status 1, the hint of its stage);
// a kept one with its cause, "Message queued: ..." (a file in chunks: "File
// queued: ...") and status 75; one taken returns after "Message received by
// server : <ack>" when the ack is not empty. With --json a result line goes
// to standard output first.
void FinishSend(const client::Peer& peer, const client::send::SendResult& result);

// Posts what waits in the send queues of the context's identity
// (SendQueuedJobs): "Message received by server : <uuid_ack>" on standard
// error for each user message posted with a non-empty uuid_ack, and, on
// every run, one line for each user message still waiting after the
// configured age. Returns false when a
// message is still waiting for that long.
bool PostQueued(const client::Context& ctx);

}  // namespace vesk::cmd
