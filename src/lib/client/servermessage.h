// The envelope between this client and one message server: requests
// (ToServerMessage) are encoded, encrypted to the server's PublicKey and
// signed with the client's UserKp; answers (FromServerMessage) are opened
// with UserKp and must be signed by PublicKey. Also the request builders that
// need nothing but the server record. All functions leave the record
// unchanged and may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/asymcrypt.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"

namespace vesk::client {

// AsymEncryptAndSign to server.PublicKey, signed by UserKp's private key.
// A failure is also recorded on the client logger ("Server.AsymEncryptMessage").
Result<EncryptedMessage> AsymEncryptMessage(const Server& server, const Bytes& message);

// AsymDecryptAndCheck with UserKp's private key; the signature must be by
// server.PublicKey. A failure is also recorded ("Server.AsymDecryptMessage").
Result<Bytes> AsymDecryptMessage(const Server& server, const Bytes& message, const Bytes& signature);

// A request carrying exactly this message: fresh uuid, type "1", from = UserKp's public key.
vesklib::ToServerMessage BuildToServerMessageFromUserMessage(const Server& server,
                                                             const vesklib::PackedUserMessage& usermsg);
// The unsealed encoding of BuildToServerMessageFromUserMessage.
Result<Bytes> BuildMessageSendingMessage(const Server& server, const vesklib::PackedUserMessage& usermsg);
// The unsealed encoding of a bare request (fresh uuid, type "1", from); the
// lookup keys are not put in it.
Result<Bytes> BuildMessageRequestMessage(const Server& server, const std::vector<std::string>& lookupKeys);
// A request with one video credential (username only) per user, in order;
// the expiry is not put in it.
vesklib::ToServerMessage BuildVideoRoomRequestMessage(const Server& server, const std::vector<std::string>& users,
                                                      uint64_t expiry);

// The encoding of a PackedServerMessage {from: UserKp's public key, payload, signature}.
Result<Bytes> PackServerMessage(const Server& server, const Bytes& payload, const Bytes& signature);

struct UnpackedServerMessage {
  Bytes payload;
  Bytes signature;
};
// payload and signature of an encoded PackedServerMessage (from is not read).
Result<UnpackedServerMessage> UnPackServerMessage(const Server& server, const Bytes& protoPackedMessage);

// Encode, encrypt and sign, pack: the octets to post to "/msg".
Result<Bytes> ProcessOutboundMessage(const Server& server, const vesklib::ToServerMessage& toServerMessage);
// Unpack, decrypt and check the server's signature, decode. Nothing of an
// answer that fails any step is returned.
Result<vesklib::FromServerMessage> ProcessInboundServerResponse(const Server& server, const Bytes& msg);

}  // namespace vesk::client
