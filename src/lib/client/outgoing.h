// Outgoing user messages: sealing one for a contact under the contact's hold,
// and handing it to one of the contact's servers or, when the server cannot
// be reached, to the send queue, which later runs post (SendQueuedJobs).
//
// A message is sealed exactly once: the ratchet state it advanced is stored
// before the sealed octets leave SealForContact, and what is queued is those
// very octets, so a later post delivers the same message under the same key.
#pragma once

#include <string>

#include "lib/client/identity.h"
#include "lib/client/peer.h"
#include "lib/error.h"
#include "messages.pb.h"

namespace vesk::client {

// Seals um for the contact, holding the contact (contactlock.h) from
// reloading its record to storing it with the advanced ratchet. A failed
// store is returned ("SealForContact: StorePeer: ..."): the message must not be posted.
Result<vesklib::PackedUserMessage> SealForContact(Identity& id, const PeerPtr& peer, const vesklib::UserMessage& um);

// What DeliverOrQueue did with a message.
struct Delivery {
  bool queued = false;
  std::string uuidAck;  // the server's acknowledgement when posted (may be empty)
  Error cause;          // why it was queued
};

// Keeps a sealed message for later runs: the identity's "outbox"
// ("msg_<uuid>", 0600, named by messageUuid, the stored copy's status uuid,
// when given) and a job in the contact's send queue listing its pull
// servers from position `first` on, then the others.
Status QueueSealed(Identity& id, const Peer& peer, const vesklib::PackedUserMessage& packed, size_t first,
                   const std::string& messageUuid = "");

// Posts packed to the contact's pull server at position `server`, fetching and
// storing the server's key first when the record has none. When the server
// refuses for a reason a later run can mend (client/refusal.h IsMendable), the sealed message goes to
// the identity's "outbox" ("msg_<uuid>", 0600) and the contact's send queue,
// listing that server first and the contact's other servers after it, and
// the result says queued. Other failures (no such server, an answer that
// does not open) are returned; nothing is queued then.
Result<Delivery> DeliverOrQueue(Identity& id, const Peer& peer, const vesklib::PackedUserMessage& packed,
                                size_t server);

}  // namespace vesk::client
