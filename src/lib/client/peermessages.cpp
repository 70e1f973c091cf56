/*
 * Turns a user message into the packed form sent to a contact, and back. Outbound, SealInnerLayers
 * encodes, signs and encrypts, then SealRatchetLayer packs the result; inbound, OpenRatchetLayer
 * runs first and OpenInnerLayers finishes. The inner steps take the peer as const, while the
 * ratchet steps change its session state and so depend on message order. Each step hands the first
 * error straight back, so later steps do not run on a failed result.
 */
#include "lib/client/peermessages.h"

#include "lib/client/filechunker.h"
#include "lib/client/ratchet/drsession.h"
#include "lib/client/servermessage.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// Returns a reference, so the fallback for a missing pair has to be a static string: a local one
// would be gone by the time the caller reads it. The reference into the pair lasts only as long as
// the peer's pair is left alone.
const std::string& publicOf(const std::optional<KeyPair>& kp) {
  static const std::string none;
  return kp ? kp->Public : none;
}

const std::string& privateOf(const std::optional<KeyPair>& kp) {
  static const std::string none;
  return kp ? kp->Private : none;
}

}  // namespace

vesklib::UserMessage NewUserMessage(const Peer& peer) {
  vesklib::UserMessage um;
  um.set_destination(peer.ContactLookupKey);
  um.set_from(publicOf(peer.MyIdentity));
  um.set_type("1");
  return um;
}

vesklib::UserMessage BuildSimpleUserMessage(const Peer& peer, const Bytes& message) {
  vesklib::UserMessage um = NewUserMessage(peer);
  um.set_data(ToString(message));
  um.mutable_status()->set_uuid(NewUuid());
  return um;
}

Result<std::vector<vesklib::UserMessage>> BuildSingleFileMessage(const Peer& peer, const std::string& filename,
                                                                 int64_t chunksize, const Bytes& /*unused*/) {
  auto chunker = FileChunker::Open(peer, filename, chunksize);
  if (!chunker) return std::unexpected(chunker.error());
  std::vector<vesklib::UserMessage> out;
  for (;;) {
    // Next has two levels: the outer result carries a read error, the inner optional is empty at
    // the end of the file. The error must be tested first, because only a good result may be
    // looked into.
    auto next = chunker->Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

Result<Bytes> SerializeUserMessage(const Peer& /*peer*/, const vesklib::UserMessage& usermessage) {
  return Encode(usermessage);
}

Result<vesklib::UserMessage> DeserializeUserMessage(const Peer& /*peer*/, const Bytes& octets) {
  return DecodeAs<vesklib::UserMessage>(octets);
}

Result<Bytes> SymEncryptPayload(const Peer& peer, const Bytes& octets) {
  // SymDecryptPayload makes the same test, so a peer without a shared key passes the octets
  // through in both directions. Change the two together.
  if (peer.MySymKey.empty()) return octets;
  return SymEncrypt(peer.MySymKey, octets);
}

Result<Bytes> SymDecryptPayload(const Peer& peer, const Bytes& octets) {
  if (peer.MySymKey.empty()) return octets;
  return SymDecrypt(peer.MySymKey, octets);
}

Result<EncryptedMessage> AsymEncryptMessage(const Peer& peer, const Bytes& message) {
  auto sealed = AsymEncryptAndSign(peer.ContactEncryption, privateOf(peer.MyIdentity), message);
  if (!sealed) ClientLogger().Error("Peer.AsymEncryptMessage", {ErrorField(sealed.error())});
  return sealed;
}

Result<Bytes> AsymDecryptMessage(const Peer& peer, const Bytes& message, const Bytes& signature) {
  auto plain = AsymDecryptAndCheck(privateOf(peer.MyEncryptionKp), peer.ContactPublicKey, message, signature,
                                   kContactClockAllowance);
  if (!plain) ClientLogger().Error("Peer.AsymDecryptMessage", {ErrorField(plain.error())});
  return plain;
}

vesklib::PackedUserMessage PackUserMessage(const Peer& peer, const Bytes& message, const Bytes& signature) {
  vesklib::PackedUserMessage packed;
  packed.set_destination(peer.ContactLookupKey);
  packed.set_payload(ToString(message));
  packed.set_signature(ToString(signature));
  // The uuid is drawn at packing time, so packing the same message twice gives two different
  // delivery ids.
  if (peer.ServerDeliveryInfo) packed.set_server_delivery_uuid(NewUuid());
  return packed;
}

Result<UnpackedUserMessage> UnPackUserMessage(const Peer& /*peer*/, const Bytes& protoPackedMessage) {
  auto env = DecodeAs<vesklib::PackedServerMessage>(protoPackedMessage);
  if (!env) return std::unexpected(env.error());
  return UnpackedUserMessage{ToBytes(env->payload()), ToBytes(env->signature())};
}

vesklib::ConversationRequest GetConversationRequest(const Peer& /*peer*/) { return {}; }

Result<InnerSealed> SealInnerLayers(const Peer& peer, const vesklib::UserMessage& usermessage) {
  auto encoded = SerializeUserMessage(peer, usermessage);
  if (!encoded) return std::unexpected(encoded.error());
  auto sealed = AsymEncryptMessage(peer, *encoded);
  if (!sealed) return std::unexpected(sealed.error());
  auto payload = SymEncryptPayload(peer, sealed->Data);
  if (!payload) return std::unexpected(payload.error());
  // The signature comes from the public-key step and skips the shared-key layer; OpenInnerLayers
  // therefore needs it beside the payload, not inside it.
  return InnerSealed{std::move(*payload), std::move(sealed->Signature)};
}

Result<vesklib::PackedUserMessage> SealRatchetLayer(Peer& peer, const InnerSealed& inner) {
  // Without a root key no dr_header is set, and OpenRatchetLayer takes an empty header as the sign
  // that there is no ratchet layer to remove.
  if (peer.DrRootKey.empty()) return PackUserMessage(peer, inner.payload, inner.signature);
  auto session = peer.GetDRSession();
  if (!session) return std::unexpected(session.error());
  auto dr = session->Encrypt(inner.payload);
  if (!dr) return std::unexpected(dr.error());
  vesklib::PackedUserMessage packed = PackUserMessage(peer, dr->ciphertext, inner.signature);
  // The header belongs to this very ciphertext: the receiving side passes both to Decrypt
  // together.
  packed.set_dr_header(dr->header.ToJson());
  return packed;
}

Result<vesklib::PackedUserMessage> ProcessOutboundUserMessage(Peer& peer, const vesklib::UserMessage& usermessage) {
  // The inner layers go first so that a failure in them returns before the ratchet session is
  // touched.
  auto inner = SealInnerLayers(peer, usermessage);
  if (!inner) return std::unexpected(inner.error());
  return SealRatchetLayer(peer, *inner);
}

Result<Bytes> OpenRatchetLayer(Peer& peer, const vesklib::PackedUserMessage& packed) {
  Bytes payload = ToBytes(packed.payload());
  if (peer.DrRootKey.empty() || packed.dr_header().empty()) return payload;
  auto session = peer.GetDRSession();
  if (!session) return std::unexpected(session.error());
  // The header is parsed before Decrypt is called, so a malformed one ends here without a
  // decryption attempt.
  auto header = DRHeader::FromJson(packed.dr_header());
  if (!header) return std::unexpected(header.error());
  return session->Decrypt(*header, payload);
}

Result<vesklib::UserMessage> OpenInnerLayers(const Peer& peer, const Bytes& payload, const Bytes& signature) {
  auto inner = SymDecryptPayload(peer, payload);
  if (!inner) return std::unexpected(inner.error());
  // Decryption and the signature check are one call, so the decoder below sees only octets that
  // passed both.
  auto encoded = AsymDecryptMessage(peer, *inner, signature);
  if (!encoded) return std::unexpected(encoded.error());
  return DeserializeUserMessage(peer, *encoded);
}

Result<vesklib::UserMessage> ProcessInboundUserMessage(Peer& peer, const vesklib::PackedUserMessage& packed) {
  auto payload = OpenRatchetLayer(peer, packed);
  if (!payload) return std::unexpected(payload.error());
  // The ratchet step is already done here, so an error from the inner layers does not mean that
  // the peer is unchanged.
  return OpenInnerLayers(peer, *payload, ToBytes(packed.signature()));
}


}  // namespace vesk::client
