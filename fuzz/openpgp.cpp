// OpenPGP input as peers and files hand it to us, short of a password key
// derivation at full cost: the first octet picks the reader, the rest is its input.
//   0  our packet framing and the inspectors that run before RNP (message
//      head, recipients, signature issuers, S2K specifiers, quick check)
//   1  a binary transferable key, imported and used as a recipient key
//   2  the same as key text (Base64), as records hold it
//   3  a public-key message opened with a fixed key
//   4  a detached signature checked over a fixed message
//   5  a password message, armored or binary, when its S2K is cheap
// Nothing may crash; what RNP writes must agree with what our inspectors read,
// and what our own readers open, RNP opens the same.
// Left out: password messages whose S2K costs more than 64 KiB of hashing (our
// own cost 16 MiB each), and fuzzed private keys, whose unlocking may run an S2K.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <rnp/rnp.h>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/pgp/armor.h"
#include "lib/pgp/inspect.h"
#include "lib/pgp/ops.h"
#include "lib/pgp/packet.h"
#include "lib/pgp/rnp.h"
#include "lib/pgp/s2k.h"
#include "lib/symcrypt.h"
#include "lib/util/encoding.h"
#include "fixed_key.h"

using namespace vesk;
using namespace vesk::pgp;

namespace {

using fuzz::kPrivate;
using fuzz::kPublic;
constexpr std::string_view kPlaintext = "fixed plaintext";
// The password of the password-message seeds.
constexpr std::string_view kPassword = "pw";

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Fixed {
  EncryptedMessage sealed;  // kPlaintext to the fixed key, signed by it
  std::vector<KeyId> ids;   // the fixed key's family
};

const Fixed& fixed() {
  static const Fixed* f = [] {
    auto* out = new Fixed;
    auto sealed = AsymEncryptAndSign(kPublic, kPrivate, ToBytes(kPlaintext));
    Check(sealed.has_value());
    out->sealed = std::move(*sealed);
    auto bin = Base64Decode(kPublic);
    auto key = CryptoKey::Parse(bin->data(), bin->size());
    Check(key.has_value());
    out->ids = FamilyKeyIds((*key)->handle(), false);
    return out;
  }();
  return *f;
}

bool anyOf(const std::vector<KeyId>& named, const std::vector<KeyId>& ours) {
  return std::any_of(named.begin(), named.end(),
                     [&](const KeyId& id) { return std::find(ours.begin(), ours.end(), id) != ours.end(); });
}

// The packets of armored input, as RNP reads them out of the armor.
SecretBytes Unarmored(const uint8_t* data, size_t len) {
  if (!LooksArmored(data, len)) return SecretBytes(data, data + len);
  SecretBytes out;
  auto input = InputFromMemory(data, len);
  auto output = OutputToBuffer(&out);
  if (!input || !output || pgp::Rnp().rnp_dearmor(input->get(), output->get()) != RNP_SUCCESS) return {};
  output->reset();
  return out;
}

// --- 0: framing and inspectors --------------------------------------------

// An S2K specifier that parses must be written back octet for octet.
void S2kRoundTrip(const PacketView& skesk) {
  if (skesk.bodyLen < 2) return;
  S2k s2k;
  auto n = ParseS2k(skesk.body + 2, skesk.bodyLen - 2, s2k);
  if (!n) return;
  Check(*n <= skesk.bodyLen - 2);
  SecretBytes out;
  PutS2k(out, s2k);
  Check(out.size() == *n && std::equal(out.begin(), out.end(), skesk.body + 2));
}

void Packets(const uint8_t* data, size_t len) {
  // Every packet that reads must frame again to the same tag and body, and
  // BodyOffset must agree with the reader on where the body starts.
  size_t pos = 0;
  while (pos < len) {
    const uint8_t* at = data + pos;
    const size_t left = len - pos;
    const uint8_t tag = PeekTag(at, left);
    const size_t offset = BodyOffset(at, left);
    Check(tag != 0 || offset == 0);
    auto p = ReadPacket(at, left);
    if (!p) break;
    Check(p->tag == tag && p->totalLen <= left && p->bodyLen <= p->totalLen);
    Check(p->body == at + (p->totalLen - p->bodyLen) && offset == p->totalLen - p->bodyLen);
    SecretBytes framed;
    PutPacket(framed, p->tag, p->body, p->bodyLen);
    auto again = ReadPacket(framed.data(), framed.size());
    Check(again && again->tag == p->tag && again->totalLen == framed.size() && again->bodyLen == p->bodyLen &&
          std::equal(p->body, p->body + p->bodyLen, again->body));
    pos += p->totalLen;
  }
  const bool allRead = pos == len;

  auto head = ReadMessageHead(data, len);
  auto recipients = MessageRecipients(data, len);
  Check(head.has_value() == recipients.has_value());
  if (head) {
    Check(!head->sessionKeys.empty() && head->dataOffset <= len);
    Check(head->dataTag == PeekTag(data + head->dataOffset, len - head->dataOffset));
    size_t pkesks = 0;
    const SecretBytes key(32, 0x5a);
    for (const PacketView& k : head->sessionKeys) {
      Check(k.tag == kTagPkesk || k.tag == kTagSkesk);
      Check(k.body >= data && k.body + k.bodyLen <= data + head->dataOffset);
      if (k.tag == kTagPkesk) {
        ++pkesks;
      } else {
        S2kRoundTrip(k);
        if (k.bodyLen >= 2) (void)QuickCheck(k.body[1], key, data + head->dataOffset, len - head->dataOffset);
      }
    }
    // Each PKESK names a recipient or counts as unread.
    Check(recipients->keyIds.size() <= pkesks && recipients->unread == (recipients->keyIds.size() < pkesks));
  }

  // The issuer reader walks every packet, so it can only succeed where the framing walk did.
  auto issuers = SignatureIssuers(data, len);
  Check(!issuers || allRead);
}

// --- 1, 2: keys -------------------------------------------------------------

void Key(const Bytes& bin, std::string_view text) {
  auto key = CryptoKey::Parse(bin.data(), bin.size());
  std::vector<KeyId> family;
  if (key) {
    Check(!(*key)->Fingerprint().empty());
    family = FamilyKeyIds((*key)->handle(), false);
    Check(!family.empty());
    if ((*key)->IsPrivate()) Check(!FamilyKeyIds((*key)->handle(), true).empty());
  }
  // As a recipient: what RNP writes must name a key of that family, and the
  // signature the fixed key.
  auto sealed = AsymEncryptAndSign(text, kPrivate, ToBytes(kPlaintext));
  if (!sealed) return;
  Check(key.has_value());
  auto recipients = MessageRecipients(sealed->Data.data(), sealed->Data.size());
  Check(recipients && anyOf(recipients->keyIds, family));
  auto issuers = SignatureIssuers(sealed->Signature.data(), sealed->Signature.size());
  Check(issuers && anyOf(issuers->keyIds, fixed().ids));
}

// --- 3, 4: public-key messages and signatures -----------------------------

void Message(const uint8_t* data, size_t len) {
  Bytes msg(data, data + len);
  auto plain = AsymDecrypt(kPrivate, msg);
  if (!plain) return;
  // RNP only sees what passed the recipient check, armored input included:
  // it would otherwise unpack a plain (compressed) message before refusing it.
  SecretBytes bin = Unarmored(data, len);
  auto recipients = MessageRecipients(bin.data(), bin.size());
  Check(recipients.has_value());
  Check(recipients->unread || anyOf(recipients->keyIds, {KeyId{}}) || anyOf(recipients->keyIds, fixed().ids));
}

void Signature(const uint8_t* data, size_t len) {
  Bytes sig(data, data + len);
  auto plain = AsymDecryptAndCheck(kPrivate, kPublic, fixed().sealed.Data, sig);
  if (!plain) return;
  Check(ToString(*plain) == kPlaintext);
  if (LooksArmored(data, len)) return;
  auto issuers = SignatureIssuers(data, len);
  Check(issuers && (issuers->unnamed || anyOf(issuers->keyIds, fixed().ids)));
}

// --- 5: password messages ---------------------------------------------------

// Opening costs one derivation per password session key packet at the
// packet's own count, and a packet we cannot read goes to RNP with the
// password; only messages whose derivations are all cheap are worth a run.
bool CheapToOpen(const uint8_t* data, size_t len) {
  SecretBytes bin = Unarmored(data, len);
  auto head = ReadMessageHead(bin.data(), bin.size());
  if (!head) return true;
  size_t skesks = 0;
  for (const PacketView& k : head->sessionKeys) {
    if (k.tag != kTagSkesk) continue;
    if (++skesks > 4 || k.bodyLen < 2 || k.body[0] != 4) return false;
    S2k s2k;
    if (!ParseS2k(k.body + 2, k.bodyLen - 2, s2k)) return false;
    if (s2k.type == kS2kIterated && S2kCount(s2k.coded) > 65536) return false;
  }
  return true;
}

void Password(const uint8_t* data, size_t len) {
  if (!CheapToOpen(data, len)) return;
  std::string_view text(reinterpret_cast<const char*>(data), len);
  // Our readers of the usual forms (armor, SEIPD v1 around literal data)
  // against RNP's: what we open, RNP opens to the same octets.
  SecretBytes bin = LooksArmored(data, len) ? Unarmored(data, len) : SecretBytes(data, data + len);
  if (auto armor = DearmorMessage(text)) Check(*armor == bin);
  {
    auto ffi = NewFfi();
    Check(ffi.has_value());
    std::string password(kPassword);
    auto theirs = Decrypt(ffi->get(), bin.data(), bin.size(), &password);
    auto ours = SymDecrypt(kPassword, Bytes(bin.begin(), bin.end()));
    // RNP is the laxer one (it reads a packet cut short as far as the data
    // goes, for one), so it may open what we refuse; never the other way.
    if (ours) Check(theirs && SecretBytes(ours->begin(), ours->end()) == *theirs);
  }
  auto opened = SymDecryptArmoredText(kPassword, text);
  if (!opened || LooksArmored(data, len)) return;
  // Binary input opens the same way through the plain reader, CR LF aside.
  auto plain = SymDecrypt(kPassword, Bytes(data, data + len));
  Check(plain.has_value());
  std::string lf;
  for (size_t i = 0; i < plain->size(); ++i)
    if (!((*plain)[i] == '\r' && i + 1 < plain->size() && (*plain)[i + 1] == '\n')) lf.push_back((*plain)[i]);
  Check(lf == *opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  const size_t len = size - 1;
  switch (data[0] % 6) {
    case 0:
      Packets(in, len);
      break;
    case 1:
      Key(Bytes(in, in + len), Base64Encode(in, len));
      break;
    case 2: {
      std::string_view text(reinterpret_cast<const char*>(in), len);
      Key(Base64Decode(text).value_or(Bytes{}), text);
      break;
    }
    case 3:
      Message(in, len);
      break;
    case 4:
      Signature(in, len);
      break;
    case 5:
      Password(in, len);
      break;
  }
  return 0;
}
