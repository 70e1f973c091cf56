/*
 * Turns protobuf requests into sealed bytes for a server, and its sealed answers back into
 * messages. Outbound, a request is built, encoded, encrypted and signed, then packed with the
 * client's public key; inbound, the packet is split, decrypted and checked, then decoded. Both
 * directions depend on the server's PublicKey and the client's UserKp in the record, so these must
 * be filled in first. Posting the bytes is left to the caller.
 */
#include "lib/client/servermessage.h"

#include "lib/log.h"
#include "lib/schema.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// A record without UserKp cannot sign or open anything; say so rather than
// hand an empty key to the OpenPGP layer.
constexpr const char* kNoUserKp = "server has no client key pair";

// Without a key pair this gives an empty string, so building a request still succeeds and the
// error comes from the sealing step.
std::string UserPublic(const Server& server) { return server.UserKp ? server.UserKp->Public : std::string(); }

vesklib::ToServerMessage NewRequest(const Server& server) {
  vesklib::ToServerMessage m;
  // A fresh uuid per call: building the same request twice gives two distinct messages.
  m.set_uuid(NewUuid());
  m.set_type("1");
  m.set_from(UserPublic(server));
  return m;
}

}  // namespace

// Failures are logged here and also returned, so callers can pass the error on without logging it
// again.
Result<EncryptedMessage> AsymEncryptMessage(const Server& server, const Bytes& message) {
  Result<EncryptedMessage> r = server.UserKp ? AsymEncryptAndSign(server.PublicKey, server.UserKp->Private, message)
                                             : Result<EncryptedMessage>(Fail(kNoUserKp));
  if (!r) ClientLogger().Error("Server.AsymEncryptMessage", {ErrorField(r.error())});
  return r;
}

Result<Bytes> AsymDecryptMessage(const Server& server, const Bytes& message, const Bytes& signature) {
  // The mirror of sealing: the client's private key opens the message, and the server's public key
  // checks the signature.
  Result<Bytes> r = server.UserKp ? AsymDecryptAndCheck(server.UserKp->Private, server.PublicKey, message, signature)
                                  : Result<Bytes>(Fail(kNoUserKp));
  if (!r) ClientLogger().Error("Server.AsymDecryptMessage", {ErrorField(r.error())});
  return r;
}

vesklib::ToServerMessage BuildToServerMessageFromUserMessage(const Server& server,
                                                             const vesklib::PackedUserMessage& usermsg) {
  vesklib::ToServerMessage m = NewRequest(server);
  *m.add_messages() = usermsg;
  return m;
}

Result<Bytes> BuildMessageSendingMessage(const Server& server, const vesklib::PackedUserMessage& usermsg) {
  return Encode(BuildToServerMessageFromUserMessage(server, usermsg));
}

Result<Bytes> BuildMessageRequestMessage(const Server& server, const std::vector<std::string>& lookupKeys) {
  return Encode(NewRequest(server));
}

vesklib::ToServerMessage BuildVideoRoomRequestMessage(const Server& server, const std::vector<std::string>& users,
                                                      uint64_t expiry) {
  vesklib::ToServerMessage m = NewRequest(server);
  // The mutable accessor marks the field as present, so an empty user list still gives a request
  // with video data.
  auto* video = m.mutable_video_data();
  for (const auto& u : users) video->add_credentials()->set_username(u);
  return m;
}

// Does no encryption itself: `payload` must already be sealed, and `from` stays readable outside
// it.
Result<Bytes> PackServerMessage(const Server& server, const Bytes& payload, const Bytes& signature) {
  vesklib::PackedServerMessage m;
  m.set_from(UserPublic(server));
  m.set_payload(std::string(payload.begin(), payload.end()));
  m.set_signature(std::string(signature.begin(), signature.end()));
  return Encode(m);
}

// Only splits the packet. Nothing is verified yet, so both parts must pass through
// AsymDecryptMessage, which checks against the key in the record and not the packet's `from`.
Result<UnpackedServerMessage> UnPackServerMessage(const Server& server, const Bytes& protoPackedMessage) {
  vesklib::PackedServerMessage m;
  if (auto st = Decode(protoPackedMessage, m); !st) return std::unexpected(st.error());
  return UnpackedServerMessage{ToBytes(m.payload()), ToBytes(m.signature())};
}

Result<Bytes> ProcessOutboundMessage(const Server& server, const vesklib::ToServerMessage& toServerMessage) {
  auto plain = Encode(toServerMessage);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = AsymEncryptMessage(server, *plain);
  if (!sealed) return std::unexpected(sealed.error());
  return PackServerMessage(server, sealed->Data, sealed->Signature);
}

Result<vesklib::FromServerMessage> ProcessInboundServerResponse(const Server& server, const Bytes& msg) {
  auto packed = UnPackServerMessage(server, msg);
  if (!packed) return std::unexpected(packed.error());
  auto plain = AsymDecryptMessage(server, packed->payload, packed->signature);
  if (!plain) return std::unexpected(plain.error());
  // Decoding comes last, so a payload that failed decryption or the signature check is never
  // parsed.
  return DecodeAs<vesklib::FromServerMessage>(*plain);
}

}  // namespace vesk::client
