// Sealing and opening of the messages exchanged with one contact. A
// UserMessage is encoded and sealed in up to three layers, each present when
// the contact record holds what it needs:
//   1. public key, always: encrypted to ContactEncryption, with a detached
//      signature by MyIdentity that travels beside the payload;
//   2. shared key, when MySymKey is set: a password message under MySymKey;
//   3. ratchet, when DrRootKey is set: Double Ratchet encryption, its header
//      as JSON in dr_header.
// Opening peels them in reverse and checks the signature last, over the
// decrypted encoding.
//
// No locking: sealing and opening advance the contact's ratchet state in
// Peer::DrStateJson (in memory only; the caller stores the peer to keep it),
// so one contact is served by one thread at a time. Operations on distinct
// peers may run in parallel. Errors of the lower layers are returned
// unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/asymcrypt.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

// A text message for the contact: destination = ContactLookupKey, from =
// MyIdentity's public key, type "1", data = message, a status with a fresh uuid.
vesklib::UserMessage BuildSimpleUserMessage(const Peer& peer, const Bytes& message);

// The fields every user message for the contact starts with: destination =
// ContactLookupKey, from = MyIdentity's public key, type "1".
vesklib::UserMessage NewUserMessage(const Peer& peer);

// The file split into messages of at most `chunksize` octets of content each
// (one File record per message: base name, whole size, chunk number, data);
// only the first carries a status with a fresh uuid. An empty file gives no
// message. `unused` is put in no message. Stat, open and read errors are
// returned unchanged, and nothing built before a read error is returned.
Result<std::vector<vesklib::UserMessage>> BuildSingleFileMessage(const Peer& peer, const std::string& filename,
                                                                 int64_t chunksize, const Bytes& unused = {});

// The proto3 encoding of a user message, or the codec's error.
Result<Bytes> SerializeUserMessage(const Peer& peer, const vesklib::UserMessage& usermessage);
// A user message decoded from octets, or the codec's error.
Result<vesklib::UserMessage> DeserializeUserMessage(const Peer& peer, const Bytes& octets);

// SymEncrypt / SymDecrypt with MySymKey as password; the octets unchanged
// when the contact has no shared key.
Result<Bytes> SymEncryptPayload(const Peer& peer, const Bytes& octets);
Result<Bytes> SymDecryptPayload(const Peer& peer, const Bytes& octets);

// Encrypts to ContactEncryption, signs with MyIdentity's private key.
// A failure is also recorded on the client logger ("Peer.AsymEncryptMessage").
Result<EncryptedMessage> AsymEncryptMessage(const Peer& peer, const Bytes& message);
// Decrypts with MyEncryptionKp's private key; the signature must be by
// ContactPublicKey. A failure is also recorded ("Peer.AsymDecryptMessage").
Result<Bytes> AsymDecryptMessage(const Peer& peer, const Bytes& message, const Bytes& signature);

// A packed message for the contact: destination, payload = message, the
// signature, and a fresh server_delivery_uuid when ServerDeliveryInfo is set.
vesklib::PackedUserMessage PackUserMessage(const Peer& peer, const Bytes& message, const Bytes& signature);

struct UnpackedUserMessage {
  Bytes payload;
  Bytes signature;
};
// payload and signature of an encoded packed message. The octets are read as
// a PackedServerMessage, whose fields 2 and 3 match those of a
// PackedUserMessage, so the encoding of either gives the same two values.
Result<UnpackedUserMessage> UnPackUserMessage(const Peer& peer, const Bytes& protoPackedMessage);

// A new, empty conversation request.
vesklib::ConversationRequest GetConversationRequest(const Peer& peer);

// Seals a user message for the contact (layers above). With a ratchet the
// session advances in peer.DrStateJson; storing the peer is the caller's job.
// Nothing partial is returned.
Result<vesklib::PackedUserMessage> ProcessOutboundUserMessage(Peer& peer, const vesklib::UserMessage& usermessage);

// Opens a packed message from the contact. The ratchet layer is removed only
// when both DrRootKey and dr_header are present; a message without dr_header
// opens without it. The signature by ContactPublicKey is checked last.
Result<vesklib::UserMessage> ProcessInboundUserMessage(Peer& peer, const vesklib::PackedUserMessage& packed);

// The halves of the two operations above, for a caller that opens or seals
// many messages at once. The public-key and shared-key layers read the
// contact record only, so those of different messages may run on several
// threads at once; the ratchet layer advances the session and must run in
// message order, one message at a time.

// A user message through the public-key and shared-key layers: what the
// ratchet layer takes, and the detached signature.
struct InnerSealed {
  Bytes payload;
  Bytes signature;
};
Result<InnerSealed> SealInnerLayers(const Peer& peer, const vesklib::UserMessage& usermessage);
// Packs an inner sealed message, through the ratchet layer when the contact
// has one (the session advances in peer.DrStateJson).
Result<vesklib::PackedUserMessage> SealRatchetLayer(Peer& peer, const InnerSealed& inner);

// The payload with the ratchet layer removed; the payload as it came when
// DrRootKey or dr_header is empty. The session advances on success only.
Result<Bytes> OpenRatchetLayer(Peer& peer, const vesklib::PackedUserMessage& packed);
// Opens the shared-key and public-key layers, checks the signature by
// ContactPublicKey and decodes the user message.
Result<vesklib::UserMessage> OpenInnerLayers(const Peer& peer, const Bytes& payload, const Bytes& signature);

}  // namespace vesk::client
