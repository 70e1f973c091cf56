// Outgoing user messages: the one road every message to a contact takes
// before it leaves. A message is held (contactlock.h), optionally kept as the
// user's copy in the contact's message database, sealed for the contact,
// optionally sealed for one of its servers, and the contact record (its
// databases, last message and advanced ratchet) is stored, all before
// anything is posted. What cannot be posted now goes to the identity's
// "outbox" and the contact's send queue, which later runs post
// (SendQueuedJobs).
//
// A message is sealed exactly once: the ratchet state it advanced is stored
// before the sealed octets leave, and what is queued is those very octets, so
// a later post delivers the same message under the same key.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

// What a sealed message became.
struct Outgoing {
  vesklib::PackedUserMessage packed;  // sealed for the contact: what a send queue keeps
  InternalUserMessage stored;         // the user's copy as stored, when one was kept
  vesklib::ToServerMessage request;   // the request for the server, when one was given
  Bytes body;                         // request sealed for the server; empty when it has no key yet
};

// Where the road stopped: taking the contact, keeping the user's copy,
// sealing (for the contact or the server), or storing the contact record.
enum class OutgoingStage { kHold, kStore, kSeal, kKeep };
struct OutgoingError {
  OutgoingStage stage;
  Error error;
};
using OutgoingResult = std::expected<Outgoing, OutgoingError>;

struct OutgoingOptions {
  bool keepCopy = false;            // store um (or `copy`) as the user's outbound copy
  const vesklib::UserMessage* copy = nullptr;  // the copy to keep when it is not um itself
  bool copyEvenIfSealFails = false; // the copy stays when sealing for the contact fails
  const Server* server = nullptr;   // also wrap and seal for this server
};

// Holds the contact from reloading its record to storing it; the copy's row
// and the contact's seal are sealed side by side, the row inserted and the
// server's seal made side by side. A failure to store the record restores
// the cached one (its ratchet must not be stored later for a message that
// never left) and is the error: nothing is to be posted then.
OutgoingResult SealAndKeep(const Context& ctx, const PeerPtr& peer, const vesklib::UserMessage& um,
                           const OutgoingOptions& options);

// Seals um for the contact under its hold and stores the advanced ratchet;
// SealAndKeep without a copy or server, its error as one Error ("SealForContact: StorePeer: ...").
Result<vesklib::PackedUserMessage> SealForContact(const Context& ctx, const PeerPtr& peer,
                                                  const vesklib::UserMessage& um);

// The contact's pull servers that load from the identity's server store,
// starting at position `first` and wrapping around; the others are passed over.
std::vector<Server> ContactServers(Identity& id, const Peer& peer, size_t first = 0);

// The outbox-and-queue writer: writes `encoded` to `file` in the identity's
// "outbox" (folder 0700, file 0600) and pushes a send job (queue = the
// contact's Uid) for `servers`. With no server, or when the job cannot be
// pushed, the file is removed again: nothing would ever post it. Errors read
// "<what>: <step>: <cause>", and "<what>: no contact servers found".
Status QueueFile(const Folders& folders, const Peer& peer, const std::string& file, const Bytes& encoded,
                 const std::vector<Server>& servers, const std::string& what);

// Keeps a sealed message for later runs: "outbox"/"msg_<uuid>", named by
// messageUuid (the stored copy's status uuid) when given, and a job listing
// the contact's pull servers from position `first` on, then the others.
Status QueueSealed(const Context& ctx, const Peer& peer, const vesklib::PackedUserMessage& packed, size_t first,
                   const std::string& messageUuid = "");

}  // namespace vesk::client
