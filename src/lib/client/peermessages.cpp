#include "lib/client/peermessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/client/ratchet/drsession.h"
#include "lib/client/servermessage.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/fd.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// Reads until buf is full or the file ends; the count read, or the errno.
Result<size_t> readFull(int fd, uint8_t* buf, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

const std::string& publicOf(const std::optional<KeyPair>& kp) {
  static const std::string none;
  return kp ? kp->Public : none;
}

const std::string& privateOf(const std::optional<KeyPair>& kp) {
  static const std::string none;
  return kp ? kp->Private : none;
}

// The fields every user message for this contact starts with.
vesklib::UserMessage newUserMessage(const Peer& peer) {
  vesklib::UserMessage um;
  um.set_destination(peer.ContactLookupKey);
  um.set_from(publicOf(peer.MyIdentity));
  um.set_type("1");
  return um;
}

}  // namespace

vesklib::UserMessage BuildSimpleUserMessage(const Peer& peer, const Bytes& message) {
  vesklib::UserMessage um = newUserMessage(peer);
  um.set_data(ToString(message));
  um.mutable_status()->set_uuid(NewUuid());
  return um;
}

Result<FileChunker> FileChunker::Open(const Peer& peer, const std::string& filename, int64_t chunksize) {
  // The configuration keeps Chunksize positive; a zero would never advance.
  if (chunksize <= 0) return Fail("BuildSingleFileMessage: chunk size must be positive");
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return std::unexpected(PathError("stat", filename, errno));
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", filename, errno));
  FileChunker c;
  c.peer_ = &peer;
  c.path_ = filename;
  c.base_ = BaseName(filename);
  c.size_ = static_cast<uint64_t>(st.st_size);
  c.chunksize_ = static_cast<uint64_t>(chunksize);
  c.count_ = static_cast<uint32_t>((c.size_ + c.chunksize_ - 1) / c.chunksize_);
  c.transfer_ = NewUuid();
  c.fd_ = std::move(fd);
  return c;
}

Result<std::optional<vesklib::UserMessage>> FileChunker::Next() {
  if (next_ >= count_) return std::optional<vesklib::UserMessage>();
  const bool last = next_ + 1 == count_;
  const uint64_t want = last ? size_ - uint64_t{next_} * chunksize_ : chunksize_;
  std::string data(static_cast<size_t>(want), '\0');
  auto n = readFull(fd_.get(), reinterpret_cast<uint8_t*>(data.data()), data.size(), path_);
  if (!n) return std::unexpected(n.error());
  // What was read is what the digest and the sizes describe: a file that
  // changes under us would arrive as neither version.
  if (*n != data.size()) return Fail(path_ + " changed while it was being sent (it is shorter than when it was opened)");
  digest_.Update(data);
  vesklib::UserMessage um = newUserMessage(*peer_);
  vesklib::File* f = um.add_files();
  f->set_filename(base_);
  f->set_size(size_);
  f->set_chunk(next_);
  f->set_data(std::move(data));
  f->set_transfer(transfer_);
  f->set_chunks(count_);
  if (last) {
    uint8_t extra = 0;
    if (auto more = readFull(fd_.get(), &extra, 1, path_); !more || *more != 0)
      return Fail(path_ + " changed while it was being sent (it is longer than when it was opened)");
    f->set_sha256(ToString(digest_.Final()));
  }
  if (next_ == 0) um.mutable_status()->set_uuid(transfer_);
  ++next_;
  return std::optional<vesklib::UserMessage>(std::move(um));
}

Result<std::vector<vesklib::UserMessage>> BuildSingleFileMessage(const Peer& peer, const std::string& filename,
                                                                 int64_t chunksize, const Bytes& /*unused*/) {
  auto chunker = FileChunker::Open(peer, filename, chunksize);
  if (!chunker) return std::unexpected(chunker.error());
  std::vector<vesklib::UserMessage> out;
  for (;;) {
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
  return InnerSealed{std::move(*payload), std::move(sealed->Signature)};
}

Result<vesklib::PackedUserMessage> SealRatchetLayer(Peer& peer, const InnerSealed& inner) {
  if (peer.DrRootKey.empty()) return PackUserMessage(peer, inner.payload, inner.signature);
  auto session = peer.GetDRSession();
  if (!session) return std::unexpected(session.error());
  auto dr = session->Encrypt(inner.payload);
  if (!dr) return std::unexpected(dr.error());
  vesklib::PackedUserMessage packed = PackUserMessage(peer, dr->ciphertext, inner.signature);
  packed.set_dr_header(dr->header.ToJson());
  return packed;
}

Result<vesklib::PackedUserMessage> ProcessOutboundUserMessage(Peer& peer, const vesklib::UserMessage& usermessage) {
  auto inner = SealInnerLayers(peer, usermessage);
  if (!inner) return std::unexpected(inner.error());
  return SealRatchetLayer(peer, *inner);
}

Result<Bytes> OpenRatchetLayer(Peer& peer, const vesklib::PackedUserMessage& packed) {
  Bytes payload = ToBytes(packed.payload());
  if (peer.DrRootKey.empty() || packed.dr_header().empty()) return payload;
  auto session = peer.GetDRSession();
  if (!session) return std::unexpected(session.error());
  auto header = DRHeader::FromJson(packed.dr_header());
  if (!header) return std::unexpected(header.error());
  return session->Decrypt(*header, payload);
}

Result<vesklib::UserMessage> OpenInnerLayers(const Peer& peer, const Bytes& payload, const Bytes& signature) {
  auto inner = SymDecryptPayload(peer, payload);
  if (!inner) return std::unexpected(inner.error());
  auto encoded = AsymDecryptMessage(peer, *inner, signature);
  if (!encoded) return std::unexpected(encoded.error());
  return DeserializeUserMessage(peer, *encoded);
}

Result<vesklib::UserMessage> ProcessInboundUserMessage(Peer& peer, const vesklib::PackedUserMessage& packed) {
  auto payload = OpenRatchetLayer(peer, packed);
  if (!payload) return std::unexpected(payload.error());
  return OpenInnerLayers(peer, *payload, ToBytes(packed.signature()));
}


}  // namespace vesk::client
