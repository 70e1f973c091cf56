// A whole send to one contact, as one call: a text (SendText) or a file
// (SendFile). Each posts the contact's waiting messages first, seals and
// keeps the new one (outgoing.h SealAndKeep), posts it through the one
// exchange with the server, records the server's acknowledgement in the
// user's copy, or keeps the sealed message in the send queue when a later
// run can mend the refusal (refusal.h Mendable). Nothing is printed and the
// process never ends here: what happened comes back as a report, for a
// command, a script or a long-running process alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/client/sendjobs.h"
#include "lib/client/server.h"
#include "lib/error.h"

namespace vesk::client::send {

// What posting a contact's waiting messages (or every queue's) did.
struct EarlierMessages {
  SendQueueReport queue;  // posted (with the server's ids) and refused again, with why
  // One per queue.Posted, in order: why its acknowledgement was not
  // recorded in the stored copy, when it was not.
  std::vector<std::optional<Error>> unrecorded;
  size_t waiting = 0;  // the contact's user messages still waiting: a new one goes behind them
};

// What one send did.
struct SendReport {
  EarlierMessages earlier;      // the contact's messages that were waiting before this one
  bool inChunks = false;        // a file larger than one message, gone in chunks
  uint32_t messages = 1;        // messages the send made: its chunks, else 1
  uint32_t posted = 0;          // of those, posted now
  uint32_t queued = 0;          // of those, kept in the send queue for a later run
  std::optional<Error> kept;    // why it was kept; none when the server took it whole
  std::string ack;              // the server's acknowledgement id (of the last chunk), possibly empty
  std::optional<Error> unrecorded;  // why that acknowledgement is not in the stored copy
  InternalUserMessage stored;   // the user's copy as stored
};

// Where a send stopped.
enum class SendStage {
  kPrepare,        // the message could not be built, kept or sealed; nothing was posted of it
  kTooManyChunks,  // the file would need more chunks than a transfer may have
  kRefused,        // the server refused it for a reason no later run mends: nothing queued
  kQueue,          // it was to be kept for a later run (report.kept) and could not be
  kChunk,          // a chunk could not be read, sealed or kept: the contact's copy stays incomplete
};

struct SendFailure {
  SendStage stage;
  // For kChunk with the chunks posted and kept, in words; for kPrepare of a
  // file attached whole it names the step that failed (Error::step).
  Error error;
  SendReport report;  // what happened before it stopped
};

using SendResult = std::expected<SendReport, SendFailure>;

// What a file send tells while it runs, on the calling thread.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  // The contact's waiting messages were tried, before anything of this send.
  virtual void Earlier(const EarlierMessages&) {}
  // Chunks start to go: the file's base name and size.
  virtual void Begin(const std::string& /*name*/, uint64_t /*size*/) {}
  // Octets of the file posted so far.
  virtual void Sent(uint64_t /*octets*/) {}
  // No more chunks go in this run, whatever the outcome.
  virtual void End() {}
};

// Sends `text` to the contact through srv (one of its servers, at `position`
// of its pull servers, which a queued copy lists first).
SendResult SendText(const Context& ctx, const PeerPtr& peer, Server& srv, const std::string& text,
                    size_t position = 0);

// Sends the file at `path` to the contact through srv: attached whole to one
// message up to the configured chunk size, else in chunks of at most
// kMaxChunkLength, each queued under FileChunker::QueuedName once one is kept.
SendResult SendFile(const Context& ctx, const PeerPtr& peer, Server& srv, const std::string& path,
                    SendObserver* observer = nullptr);

// Posts the contact's waiting messages (SendContactQueue), recording the
// acknowledgement of each copy now whole on the server.
EarlierMessages PostContactQueue(const Context& ctx, const Peer& peer);

// Records in the stored copies the acknowledgements of the user messages a
// send queue run posted; one entry per report.Posted, set where it failed.
std::vector<std::optional<Error>> RecordQueuedAcks(const Context& ctx, const SendQueueReport& report);

}  // namespace vesk::client::send
