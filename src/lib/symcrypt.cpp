// Password messages. RNP encrypts the data (and opens what our own reader
// does not, see below), but the expensive S2K derivation (16 MiB of SHA-256)
// runs here on OpenSSL: RNP's derivation (Botan, fed a few octets per call)
// takes about twice as long. RNP only ever sees a random throwaway password
// with a cheap S2K:
//  - encrypting, RNP writes a session key packet for the throwaway password,
//    which we replace by one that carries the same session key encrypted
//    under the key derived from the real password;
//  - opening, we derive the key from the real password for each session key
//    packet and recover the session key. Messages of the form we write are
//    then opened here (pgp/seipd.h); for any other, the key is re-wrapped
//    under the throwaway password before the message goes to RNP.
// Messages whose session key packets we cannot read go to RNP unchanged with
// the real password.
#include "lib/symcrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <rnp/rnp.h>

#include "lib/pgp/armor.h"
#include "lib/pgp/errors.h"
#include "lib/pgp/inspect.h"
#include "lib/pgp/ops.h"
#include "lib/pgp/packet.h"
#include "lib/pgp/rnp.h"
#include "lib/pgp/s2k.h"
#include "lib/pgp/seipd.h"
#include "lib/util/fd.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace vesk {

using pgp::LayerError;
using pgp::SecretBytes;

namespace {

constexpr uint8_t kSkeskVersion = 4;
constexpr uint8_t kCodedCount = 224;  // 16,777,216 octets
constexpr size_t kAes256KeyLen = 32;

// The S2K of the session key packets we write: iterated and salted, SHA-256.
pgp::S2k freshS2k(uint8_t coded) {
  pgp::S2k s2k;
  s2k.type = pgp::kS2kIterated;
  s2k.hash = pgp::kHashSha256;
  s2k.coded = coded;
  Bytes salt = RandomBytes(s2k.salt.size());
  std::copy(salt.begin(), salt.end(), s2k.salt.begin());
  return s2k;
}

// A random password for RNP's side of the exchange; it never leaves the call
// and is wiped at its end.
class ThrowawayPassword {
 public:
  ThrowawayPassword() {
    Bytes r = RandomBytes(24);
    text_ = Base64Encode(r);
    Wipe(r.data(), r.size());
  }
  ~ThrowawayPassword() { Wipe(text_); }
  ThrowawayPassword(const ThrowawayPassword&) = delete;
  ThrowawayPassword& operator=(const ThrowawayPassword&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct SessionKey {
  uint8_t algo = 0;
  SecretBytes key;
};

// A v4 session key packet with an encrypted session key: the key derived from
// `kek` (already derived with `s2k`) protects [algo] [session key] under AES-256.
Result<SecretBytes> wrapSessionKey(const pgp::S2k& s2k, const uint8_t* kek, const SessionKey& sk) {
  SecretBytes plain;
  pgp::PutU8(plain, sk.algo);
  pgp::PutBytes(plain, sk.key.data(), sk.key.size());
  SecretBytes esk(plain.size());
  if (auto s = pgp::CfbCrypt(pgp::kCipherAes256, kek, plain.data(), plain.size(), esk.data(), true); !s)
    return Fail(s.error());
  SecretBytes body;
  pgp::PutU8(body, kSkeskVersion);
  pgp::PutU8(body, pgp::kCipherAes256);
  pgp::PutS2k(body, s2k);
  pgp::PutBytes(body, esk.data(), esk.size());
  SecretBytes packet;
  pgp::PutPacket(packet, pgp::kTagSkesk, body);
  return packet;
}

struct Skesk {
  uint8_t algo = 0;
  pgp::S2k s2k;
  const uint8_t* esk = nullptr;
  size_t eskLen = 0;
};

Result<Skesk> parseSkesk(const pgp::PacketView& p) {
  if (p.bodyLen < 2 || p.body[0] != kSkeskVersion) return Fail("unsupported session key packet");
  Skesk k;
  k.algo = p.body[1];
  auto n = pgp::ParseS2k(p.body + 2, p.bodyLen - 2, k.s2k);
  if (!n) return Fail(n.error());
  k.esk = p.body + 2 + *n;
  k.eskLen = p.bodyLen - 2 - *n;
  return k;
}

// A password message that does not open: the password is wrong, or else the
// message is damaged (or not one at all). Callers tell the two apart.
Error openFailure(const std::string& text, const Error& cause) {
  Error e = LayerError(text, cause);
  return cause.is(ErrorKind::kWrongPassword) ? e : Error(ErrorKind::kDamaged, e.text());
}

// The session key that `password` opens from one packet; nullopt when the
// password is wrong (detectable only with an encrypted session key), an
// error when we cannot handle the packet.
Result<std::optional<SessionKey>> openSkesk(const Skesk& k, std::string_view password) {
  const size_t keyLen = pgp::CipherKeySize(k.algo);
  if (keyLen == 0) return Fail("unsupported cipher");
  SecretBytes kek(keyLen);
  if (auto s = pgp::DeriveKey(k.s2k, password, kek.data(), keyLen); !s) return Fail(s.error());
  SessionKey sk;
  if (k.eskLen == 0) {
    sk.algo = k.algo;
    sk.key = std::move(kek);
    return sk;
  }
  SecretBytes plain(k.eskLen);
  if (auto s = pgp::CfbCrypt(k.algo, kek.data(), k.esk, k.eskLen, plain.data(), false); !s)
    return Fail(s.error());
  sk.algo = plain[0];
  if (pgp::CipherKeySize(sk.algo) != plain.size() - 1) return std::optional<SessionKey>();
  sk.key.assign(plain.begin() + 1, plain.end());
  return sk;
}

// A password message: RNP encrypts `data` for a throwaway password, and its
// session key packet is replaced by ours for the real password.
Result<Bytes> encryptWithPassword(std::string_view password, const uint8_t* data, size_t len, bool literalGiven) {
  auto ffi = pgp::NewFfi();
  if (!ffi) return Fail(ffi.error());
  ThrowawayPassword cheap;
  pgp::EncryptTo to;
  to.throwawayPassword = &cheap.text();
  to.literalGiven = literalGiven;
  auto rnpMsg = pgp::Encrypt(ffi->get(), data, len, to);
  if (!rnpMsg) return Fail(rnpMsg.error());

  // RNP's packet: v4, AES-256, cheap S2K, no encrypted session key, so the
  // session key is the cheap S2K's output.
  auto first = pgp::ReadPacket(rnpMsg->data(), rnpMsg->size());
  if (!first || first->tag != pgp::kTagSkesk) return Fail("unexpected message layout");
  auto rnpSkesk = parseSkesk(*first);
  if (!rnpSkesk || rnpSkesk->algo != pgp::kCipherAes256 || rnpSkesk->eskLen != 0)
    return Fail("unexpected session key packet");
  auto sk = openSkesk(*rnpSkesk, cheap.text());
  if (!sk || !*sk) return Fail("cannot recover session key");

  pgp::S2k s2k = freshS2k(kCodedCount);
  SecretBytes kek(kAes256KeyLen);
  if (auto s = pgp::DeriveKey(s2k, password, kek.data(), kek.size()); !s) return Fail(s.error());
  auto packet = wrapSessionKey(s2k, kek.data(), **sk);
  if (!packet) return Fail(packet.error());

  Bytes out(packet->begin(), packet->end());
  out.insert(out.end(), rnpMsg->begin() + first->totalLen, rnpMsg->end());
  return out;
}

// The session keys that `password` opens from the message's password
// packets (those that pass the quick check), and where its encrypted data
// starts; nullopt when some packet is beyond us and RNP should see the
// original.
struct Unlocked {
  std::vector<SessionKey> keys;
  const uint8_t* rest = nullptr;
  size_t restLen = 0;
};

Result<std::optional<Unlocked>> unlock(std::string_view password, const uint8_t* data, size_t len) {
  auto head = pgp::ReadMessageHead(data, len);
  if (!head) return Fail(head.error());
  if (head->dataTag != pgp::kTagSed && head->dataTag != pgp::kTagSeipd && head->dataTag != pgp::kTagAead)
    return Fail("no encrypted data");
  Unlocked u;
  u.rest = data + head->dataOffset;
  u.restLen = len - head->dataOffset;

  // Each password packet costs a key derivation whose cost the sender picks
  // (up to 62 MiB of hashing): a message with many of them would hold the
  // client for minutes. Writers put one; allow a few.
  constexpr size_t kMaxPasswordPackets = 4;
  if (static_cast<size_t>(std::count_if(head->sessionKeys.begin(), head->sessionKeys.end(),
                                        [](const pgp::PacketView& p) { return p.tag == pgp::kTagSkesk; })) >
      kMaxPasswordPackets)
    return Fail("too many password-encrypted session keys");

  bool anySkesk = false;
  for (const pgp::PacketView& p : head->sessionKeys) {
    if (p.tag != pgp::kTagSkesk) continue;
    anySkesk = true;
    auto k = parseSkesk(p);
    if (!k) return std::optional<Unlocked>();
    auto sk = openSkesk(*k, password);
    if (!sk) return std::optional<Unlocked>();
    if (!*sk) continue;
    // A wrong password is told apart here, so that RNP only sees keys that
    // may fit. It turns the algorithm octet into noise, which may name a
    // cipher whose quick check we cannot run: such a key is kept only when it
    // names the cipher of its own packet, as writers do.
    const SessionKey& key = **sk;
    if (key.algo != k->algo && !pgp::CipherAvailable(key.algo)) continue;
    if (pgp::QuickCheck(key.algo, key.key, u.rest, u.restLen)) u.keys.push_back(std::move(**sk));
  }
  if (!anySkesk) return Fail("no password-encrypted session key");
  if (u.keys.empty()) return Fail(pgp::RnpError(RNP_ERROR_BAD_PASSWORD));
  return u;
}

// The message with its session key packets rewritten for the throwaway password.
Result<SecretBytes> rewrap(const Unlocked& u, const std::string& cheap) {
  pgp::S2k s2k = freshS2k(0);  // 1024 octets
  SecretBytes kek(kAes256KeyLen);
  if (auto s = pgp::DeriveKey(s2k, cheap, kek.data(), kek.size()); !s) return Fail(s.error());
  SecretBytes msg;
  for (const SessionKey& sk : u.keys) {
    auto packet = wrapSessionKey(s2k, kek.data(), sk);
    if (!packet) return Fail(packet.error());
    pgp::PutBytes(msg, packet->data(), packet->size());
  }
  pgp::PutBytes(msg, u.rest, u.restLen);
  return msg;
}

Result<SecretBytes> decryptWithPassword(std::string_view password, const uint8_t* data, size_t len) {
  auto unlocked = unlock(password, data, len);
  if (!unlocked) return Fail(unlocked.error());
  if (*unlocked) {
    // Our own form is opened here; a key that passed the quick check by
    // chance fails the integrity check, and the next one is tried.
    std::optional<Error> failed;
    for (const SessionKey& sk : (*unlocked)->keys) {
      auto plain = pgp::OpenSimpleSeipd(sk.algo, sk.key, (*unlocked)->rest, (*unlocked)->restLen);
      if (!plain) {
        failed = plain.error();
        continue;
      }
      if (*plain) return std::move(**plain);
      failed.reset();
      break;
    }
    if (failed) return Fail(*failed);
  }
  auto ffi = pgp::NewFfi();
  if (!ffi) return Fail(ffi.error());
  if (*unlocked) {
    ThrowawayPassword cheap;
    auto msg = rewrap(**unlocked, cheap.text());
    if (!msg) return Fail(msg.error());
    return pgp::Decrypt(ffi->get(), msg->data(), msg->size(), &cheap.text());
  }
  std::string real(password);
  auto out = pgp::Decrypt(ffi->get(), data, len, &real);
  Wipe(real);
  return out;
}

// A literal data packet in text form: CR LF line ends, empty file name, now.
SecretBytes textLiteral(std::string_view text) {
  SecretBytes body;
  pgp::PutU8(body, 't');
  pgp::PutU8(body, 0);
  pgp::PutU32(body, static_cast<uint32_t>(UnixNow()));
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) pgp::PutU8(body, '\r');
    pgp::PutU8(body, static_cast<uint8_t>(text[i]));
  }
  SecretBytes packet;
  pgp::PutPacket(packet, pgp::kTagLiteral, body);
  return packet;
}

Result<std::string> armor(const Bytes& binary) {
  auto input = pgp::InputFromMemory(binary.data(), binary.size());
  if (!input) return Fail(input.error());
  SecretBytes out;
  auto output = pgp::OutputToBuffer(&out);
  if (!output) return Fail(output.error());
  if (auto r = pgp::Rnp().rnp_enarmor(input->get(), output->get(), "message"); r != RNP_SUCCESS)
    return Fail(pgp::RnpError(r));
  output->reset();
  std::string text(out.begin(), out.end());
  // Readers ignore armor headers; ours name the implementation.
  size_t eol = text.find('\n');
  if (eol == std::string::npos) return Fail("malformed armor");
  std::string nl = eol > 0 && text[eol - 1] == '\r' ? "\r\n" : "\n";
  text.insert(eol + 1, std::string("Version: RNP ") + pgp::Rnp().rnp_version_string() + nl + "Comment: vesk" + nl);
  return text;
}

// RNP's dearmoring has no handle to take a log descriptor, so it writes its
// diagnostics (a damaged file gives a few) straight to stderr; the library
// prints nothing. Only the fallback below runs under it, on the calling
// thread, and nothing else of ours writes to stderr meanwhile.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_.reset(::dup(STDERR_FILENO));
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved_ && null) ::dup2(null.get(), STDERR_FILENO);
  }
  ~QuietStderr() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  Fd saved_;
};

Result<SecretBytes> dearmor(std::string_view text) {
  bool badChecksum = false;
  if (auto clean = pgp::DearmorMessage(text, &badChecksum)) return std::move(*clean);
  // RNP would take it with a warning on stderr, and fail later on the damage.
  if (badChecksum) return Fail(ErrorKind::kDamaged, "armor checksum mismatch");
  QuietStderr quiet;
  return pgp::Dearmor(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

Result<Bytes> SymEncrypt(std::string_view password, const Bytes& data) {
  auto msg = encryptWithPassword(password, data.data(), data.size(), false);
  if (!msg) return Fail(LayerError("unable to encrypt message with password", msg.error()));
  return msg;
}

Result<Bytes> SymDecrypt(std::string_view password, const Bytes& data) {
  auto plain = decryptWithPassword(password, data.data(), data.size());
  if (!plain) return std::unexpected(openFailure("unable to decrypt message with password", plain.error()));
  return Bytes(plain->begin(), plain->end());
}

Result<std::string> SymEncryptArmoredText(std::string_view password, std::string_view text) {
  SecretBytes literal = textLiteral(text);
  auto msg = encryptWithPassword(password, literal.data(), literal.size(), true);
  if (!msg) return Fail(LayerError("unable to encrypt message with password", msg.error()));
  auto armored = armor(*msg);
  if (!armored) return Fail(LayerError("unable to armor message", armored.error()));
  return armored;
}

Result<std::string> SymDecryptArmoredText(std::string_view password, std::string_view armored) {
  SecretBytes binary;
  size_t start = armored.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && armored.substr(start).starts_with("-----BEGIN PGP")) {
    auto d = dearmor(armored);
    if (!d) return std::unexpected(openFailure("unable to unarmor message", d.error()));
    binary = std::move(*d);
  } else {
    binary.assign(armored.begin(), armored.end());
  }
  auto plain = decryptWithPassword(password, binary.data(), binary.size());
  if (!plain) return std::unexpected(openFailure("unable to decrypt message with password", plain.error()));
  // Text-mode literal data travels with CR LF line ends; hand back LF.
  std::string text;
  text.reserve(plain->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    if ((*plain)[i] == '\r' && i + 1 < plain->size() && (*plain)[i + 1] == '\n') continue;
    text.push_back(static_cast<char>((*plain)[i]));
  }
  return text;
}

}  // namespace vesk
