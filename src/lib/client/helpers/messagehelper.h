// The two outgoing paths of a conversation, each chaining the lower layers:
//  - a user's message: build, attach files, stamp, store in the contact's
//    message database, seal for the contact, seal for one of its servers;
//  - a delivery acknowledgement: build, seal, write to the identity's
//    "outbox", queue for the contact's servers (posted later by the send queue).
// Contacts are found in the context identity's peer store (GetFromUid),
// servers in its server store (LoadServer). Every message takes the one road
// of outgoing.h (SealAndKeep).
//
// A failure's Error::step names the failed step exactly as the commands
// print it; its text and kind are the cause's, unchanged.
// Nothing done before a failure is undone (a stored message stays stored).
//
// The functions change the contact record (ratchet state, DbIds,
// LastMessage) and, in PackMessageForServer, the server record. Those that
// advance the ratchet hold the contact (contactlock.h), so calls for one
// contact may overlap, across processes too. They run on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/client/context.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/outgoing.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client::helpers {

// What CreateAndStoreUserMessage made: the sealed message and where and under
// which status uuid the plain message was stored.
struct StoredUserMessage {
  vesklib::PackedUserMessage packed;
  std::string dbFile;  // database id (Peer::DbIds element), not a path
  int64_t dbId = 0;    // row id
  std::string uuid;    // the status uuid of the message
};

// Builds a text message for contact peerUid with the files attached whole
// (together at most Chunksize octets), sets status.sent to now and
// status.reply_to_uuid, stores it in the contact's message database and seals
// it for the contact (the copy stays stored when sealing fails; a failure to
// store the advanced ratchet fails the sealing step).
// Steps: "PrepareServerMessage : GetFromUid" (no such contact),
// "PrepareServerMessage : BuildSimpleUserMessage", "PrepareServerMessage : AddFile",
// "messageBuildPostprocess : StoreMessage",
// "messageBuildPostprocess : ProcessOutboundUserMessage".
Result<StoredUserMessage> CreateAndStoreUserMessage(const Context& ctx, const std::string& message,
                                                        const std::string& peerUid,
                                                        const std::string& replyToUid,
                                                        const std::vector<std::string>& filelist);

// Wraps a sealed user message in a request for server srvuid and seals it:
// the octets to post to its "/msg". A server record without PublicKey gets it
// from "/id" first and is stored with it (a failed store is not reported).
// Steps: "PackMessageForServer : LoadServer", "PackMessageForServer : HttpGetId",
// "PackMessageForServer : ProcessOutboundMessage".
Result<Bytes> PackMessageForServer(const Context& ctx, const vesklib::PackedUserMessage& packedMsg,
                                       const std::string& srvuid);

// CreateAndStoreUserMessage, then PackMessageForServer; the step text and
// error of whichever failed.
Result<Bytes> CreateStorePackUserMessageForServer(const Context& ctx, const std::string& message,
                                                      const std::string& srvuid,
                                                      const std::string& peerUid, const std::string& replyToUid,
                                                      const std::vector<std::string>& filelist);

// The text command's whole path with the user's copy kept: a text message for
// the contact (status.sent = now), stored as a row of its current message
// database (outbound, as CreateAndStoreUserMessage stores one), sealed for the
// contact and wrapped for srv. The row and the contact record (DbIds,
// LastMessage, advanced ratchet) are durable before this returns, so a crash
// after it never reuses a ratchet key nor loses the copy; a failure to store
// either is an error and nothing is to be posted. Sealing errors are returned
// unchanged; store errors read "send: store: <cause>". When srv has no key
// (its server could not be asked for it), `body` is left empty: the caller
// queues `packed`, which a later run seals for the server.
Result<Outgoing> StoreAndSealText(const Context& ctx, const PeerPtr& peer, const std::string& text,
                                  const Server& srv);

// The file command's road: a message "text" with the file attached whole,
// stored, sealed for the contact and wrapped for srv as StoreAndSealText
// does, its failures named by CreateAndStoreUserMessage's steps (the copy
// stays stored when sealing fails).
Result<Outgoing> StoreAndSealFile(const Context& ctx, const PeerPtr& peer, const std::string& text,
                                      const std::string& path, const Server& srv);

// Records the server's acknowledgement (its uuid_ack and the time it came, in
// seconds) in the stored copy of a sent message, as server_delivery_uuid and
// server_delivery_timestamp. The row is rewritten from `stored` (one key
// derivation, no read).
Status RecordServerAck(const Context& ctx, const Peer& peer, const InternalUserMessage& stored, const std::string& uuidAck,
                       uint64_t at);
// The same for the stored copy found by its status uuid (a message the send
// queue posted later).
Status RecordServerAckByUuid(const Context& ctx, const Peer& peer, const std::string& messageUuid, const std::string& uuidAck,
                             uint64_t at);

// The acknowledgement of message messageUid, not sealed yet: the fields of a
// text message for the contact without data, status.uuid = messageUid and
// status.received = received (seconds).
vesklib::UserMessage BuildAcknowledgement(const Peer& peer, const std::string& messageUid, uint64_t received);

// A fresh path for a sealed acknowledgement: Folders::AckFile of a new uuid.
std::string NewAckFile(const Folders& folders);

// The sealed acknowledgement of message messageUid for contact peerUid: no
// data, status.uuid = messageUid, status.received = received (seconds). Not
// stored in the message database; sealed by SealForContact, like a message.
// Steps: "BuildReceivedMessage : GetFromUid" (no such contact),
// "BuildReceivedMessage : BuildSimpleUserMessage",
// "BuildReceivedMessage : ProcessOutboundUserMessage".
Result<vesklib::PackedUserMessage> BuildReceivedMessage(const Context& ctx, const std::string& messageUid, const std::string& peerUid,
                                                            uint64_t received);

// Seals the acknowledgement of messageUuid, writes its encoding to
// the identity's "outbox"/"ack_<uuid>" (folder 0700, file 0600) and pushes a
// send job (queue = peer.Uid) listing the contact's pull servers that load,
// in order (QueueFile, outgoing.h). With no server, or a job that cannot be
// pushed, the file is removed; errors read "sendDeliveryAck: <step>: <cause>"
// and "sendDeliveryAck: no contact servers found". Nothing is posted here.
Status sendDeliveryAck(const Context& ctx, const Peer& peer, const std::string& messageUuid,
                       uint64_t receivedAt);

}  // namespace vesk::client::helpers
