/*
 * Runs Double Ratchet sessions whose state is kept as JSON text through drSessionStorage.
 * GetDRSession restores a session from that text, or starts one from the configured keys when it
 * is empty. Encrypt steps the sending chain; Decrypt steps the receiving chain, keeps keys for
 * messages that have not arrived yet and renews both chains when the peer shows a new ratchet key.
 * Both save the new state before they hand back a result, so a result never runs ahead of the
 * stored text.
 */
#include "lib/client/ratchet/drsession.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/util/secure.h"

namespace vesk::client {

namespace {

// Keeps a message key under (dh, n) with the next sequence number.
void Keep(DRState& w, const Bytes& dh, uint32_t n, const Bytes& key) {
  DRSkippedKeys::Key k;
  std::copy(key.begin(), key.end(), k.begin());
  // Unlike n, which restarts with each chain, keysCount runs on across all chains, so Decrypt can
  // judge the age of a key by it.
  w.skipped.Put(dh, n, k, w.keysCount++);
  Wipe(k.data(), k.size());
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Derives and keeps the message keys of the receiving chain of w up to (not
// including) message number `until`, filed under dh.
Status SkipMessageKeys(DRState& w, uint32_t until, const Bytes& dh) {
  // The chain only runs forward, so a number already passed cannot be derived again. This test
  // also keeps the unsigned subtraction below from wrapping, and the limit is checked before the
  // loop spends any work.
  if (until < w.recvN) return Fail("bad until: probably an out-of-order message that was deleted");
  if (until - w.recvN > w.maxSkip) return Fail("too many messages");
  while (w.recvN < until) {
    auto step = DRKdfChainKey(w.recvCK);
    if (!step) return Fail(step.error());
    Keep(w, dh, w.recvN, step->key);
    // Swapping, not assigning, moves the old chain key into step, whose destructor wipes it.
    std::swap(w.recvCK, step->next);
    ++w.recvN;
  }
  return {};
}

// New root key and chain key from the root key and the DH of priv and pub.
Status RootStep(DRState& w, const Bytes& priv, const Bytes& pub, Bytes& chainKey) {
  // The caller passes w.recvCK or w.sendCK as chainKey and so picks the direction to renew.
  // Nothing in w changes until both derivations have succeeded.
  auto dh = X25519(priv, pub);
  if (!dh) return Fail(dh.error());
  auto rk = DRKdfRootKey(w.rootCK, *dh);
  WipeBytes(*dh);
  if (!rk) return Fail(rk.error());
  std::swap(w.rootCK, rk->next);
  std::swap(chainKey, rk->key);
  return {};
}

Result<drLocalPair> NextPair(const DRKeyPairSource& keys) {
  // An empty source falls back to the built-in generator. The size check matters for injected
  // sources, which may return anything.
  auto pair = keys ? keys() : GenerateDRKeyPair();
  if (!pair) return Fail("generate ratchet key pair", pair.error());
  if (pair->priv.size() != kDRKeySize || pair->pub.size() != kDRKeySize)
    return Fail("generate ratchet key pair: keys must be 32 octets");
  return pair;
}

// All three chains start from the shared key, so the initiator's first sending chain matches the
// peer's receiving chain before any key agreement has taken place.
DRState InitialState(const Bytes& sharedKey) {
  DRState s;
  s.rootCK = sharedKey;
  s.sendCK = sharedKey;
  s.recvCK = sharedKey;
  return s;
}

}  // namespace

// --- drSessionStorage ---

Status drSessionStorage::Save(const DRState& state) {
  std::string text;
  // Encoding finishes before the old text is touched, so an exception here leaves the stored state
  // intact.
  try {
    text = EncodeDRState(state);
  } catch (const std::exception& e) {
    return Fail("drSessionStorage.Save: encode JSON: " + std::string(e.what()));
  }
  // Assignment may free or only partly overwrite the old buffer, which holds the keys of the
  // previous state.
  Wipe(*json_);
  *json_ = std::move(text);
  return {};
}

Result<std::optional<DRState>> drSessionStorage::Load() const {
  if (json_->empty()) return std::optional<DRState>();
  auto state = DecodeDRState(*json_);
  if (!state) return Fail("drSessionStorage.Load", state.error());
  return std::optional<DRState>(std::move(*state));
}

// --- DRSession ---

DRSession::DRSession(DRState state, drSessionStorage storage, DRKeyPairSource keys)
    : state_(std::move(state)), storage_(storage), keys_(std::move(keys)) {}

Result<DRSession> DRSession::NewWithLocalPair(const Bytes& sharedKey, drLocalPair local, drSessionStorage storage,
                                              DRKeyPairSource keys) {
  if (sharedKey.empty()) return Fail("sharedKey mustn't be empty");
  if (local.priv.size() != kDRKeySize || local.pub.size() != kDRKeySize)
    return Fail("local ratchet key pair must have 32-octet keys");
  DRState s = InitialState(sharedKey);
  s.dhs = std::move(local);
  if (auto st = storage.Save(s); !st) return Fail(st.error());
  return DRSession(std::move(s), storage, std::move(keys));
}

Result<DRSession> DRSession::NewWithRemoteKey(const Bytes& sharedKey, const Bytes& remotePublic,
                                              drSessionStorage storage, DRKeyPairSource keys) {
  if (sharedKey.empty()) return Fail("sharedKey mustn't be empty");
  if (remotePublic.size() != kDRKeySize) return Fail("remote ratchet public key must be 32 octets");
  // The initiator reaches the same sending key when the first reply arrives: its private key and
  // the new public key from the header give the same DH output over the same root key.
  DRState s = InitialState(sharedKey);
  auto pair = NextPair(keys);
  if (!pair) return Fail(pair.error());
  s.dhs = std::move(*pair);
  s.dhr = remotePublic;
  // The receiving chain keeps the shared key: the initiator's first chain.
  if (auto st = RootStep(s, s.dhs.priv, s.dhr, s.sendCK); !st) return Fail(st.error());
  if (auto st = storage.Save(s); !st) return Fail(st.error());
  return DRSession(std::move(s), storage, std::move(keys));
}

Result<std::optional<DRSession>> DRSession::Restore(drSessionStorage storage, DRKeyPairSource keys) {
  auto state = storage.Load();
  if (!state) return Fail(state.error());
  if (!*state) return std::optional<DRSession>();
  return std::optional<DRSession>(DRSession(std::move(**state), storage, std::move(keys)));
}

Result<DRMessage> DRSession::Encrypt(const Bytes& plaintext, const Bytes& ad) {
  auto step = DRKdfChainKey(state_.sendCK);
  if (!step) return Fail(step.error());
  DRMessage msg;
  // The header carries the number before the increment. It is also part of the associated data, so
  // a header changed on the way makes the tag check fail.
  msg.header = DRHeader{state_.dhs.pub, state_.sendN, state_.pn};
  auto ct = DRSealMessage(step->key, plaintext, Concat(ad, msg.header.Encode()));
  if (!ct) return Fail(ct.error());
  msg.ciphertext = std::move(*ct);

  std::swap(state_.sendCK, step->next);  // step->next now holds the old key, wiped with step
  ++state_.sendN;
  if (auto st = storage_.Save(state_); !st) {
    // A failed save undoes the step and the message is withheld. Sent anyway, it would share its
    // key with the next message, and with it the IV, so CTR would use one keystream for two
    // plaintexts.
    std::swap(state_.sendCK, step->next);
    --state_.sendN;
    return Fail(st.error());
  }
  return msg;
}

Result<Bytes> DRSession::Decrypt(const DRHeader& header, const Bytes& ciphertext, const Bytes& ad) {
  // Refused before any key is derived: such a payload cannot be a ratchet message.
  if (ciphertext.size() < kDRPayloadOverhead)
    return Fail("can't decrypt: payload of " + std::to_string(ciphertext.size()) + " octets is shorter than the " +
                std::to_string(kDRPayloadOverhead) + " of IV and tag");
  if (header.dh.size() != kDRKeySize)
    return Fail("can't decrypt: header ratchet key must be 32 octets, got " + std::to_string(header.dh.size()));
  const Bytes fullAd = Concat(ad, header.Encode());

  // Kept keys are tried first, because the chain has already moved past these messages and cannot
  // derive their keys again.
  if (const DRSkippedKeys::Key* kept = state_.skipped.Find(header.dh, header.n)) {
    Bytes mk(kept->begin(), kept->end());
    auto pt = DROpenMessage(mk, ciphertext, fullAd);
    WipeBytes(mk);
    if (!pt) return Fail("can't decrypt skipped message", pt.error());
    // The key stays kept, so a repeated delivery opens again.
    if (auto st = storage_.Save(state_); !st) return Fail(st.error());
    return pt;
  }

  // Everything happens on a copy, which replaces the state only once the
  // message has opened and the copy is saved.
  DRState w = state_;
  if (header.dh != w.dhr) {
    // The old chain is finished before its key and dhr are replaced; pn says how many messages the
    // peer sent on it. With recvN 4 and pn 6, keys 4 and 5 are kept under the old dhr.
    if (auto st = SkipMessageKeys(w, header.pn, w.dhr); !st) return Fail(st.error());
    // The length of this side's sending chain is noted before sendN is reset, so the next header
    // lets the peer finish that chain the same way.
    w.pn = w.sendN;
    w.dhr = header.dh;
    // The order is fixed: the current private key gives the chain the peer is already sending on,
    // and only then does a new pair give the next sending chain. Each step feeds the root key of
    // the other, so swapping them would part the two sides.
    if (auto st = RootStep(w, w.dhs.priv, w.dhr, w.recvCK); !st) return Fail("ratchet step", st.error());
    w.recvN = 0;
    auto pair = NextPair(keys_);
    if (!pair) return Fail("ratchet step", pair.error());
    w.dhs = std::move(*pair);
    if (auto st = RootStep(w, w.dhs.priv, w.dhr, w.sendCK); !st) return Fail("ratchet step", st.error());
    w.sendN = 0;
  }
  // Fills the gap before this message. With recvN 2 and n 5, keys 2, 3 and 4 are kept, the step
  // below gives key 5, and recvN ends at 6.
  if (auto st = SkipMessageKeys(w, header.n, w.dhr); !st) return Fail(st.error());
  auto step = DRKdfChainKey(w.recvCK);
  if (!step) return Fail(step.error());
  std::swap(w.recvCK, step->next);
  ++w.recvN;
  auto pt = DROpenMessage(step->key, ciphertext, fullAd);
  if (!pt) return Fail("can't decrypt", pt.error());

  // The used key is kept too, after the skipped ones; then the limits apply,
  // the count first, then the age against the key counter.
  Keep(w, header.dh, header.n, step->key);
  // A negative limit keeps no keys at all. It needs its own branch, since the cast to unsigned
  // would turn it into a huge limit.
  if (w.maxMessageKeysPerSession < 0)
    w.skipped.Clear();
  else
    w.skipped.TruncateTo(static_cast<uint64_t>(w.maxMessageKeysPerSession));
  // The comparison keeps the difference from going below zero. With keysCount 120 and maxKeep 100,
  // the call gets 20.
  if (w.keysCount >= w.maxKeep) w.skipped.DeleteUpTo(w.keysCount - w.maxKeep);
  if (auto st = storage_.Save(w); !st) return Fail(st.error());
  std::swap(state_, w);  // the old state leaves with w, whose destructor wipes it
  return pt;
}

// --- GetDRSession ---

Result<DRSession> GetDRSession(std::string& drStateJson, bool drInitiator, const std::string& drKpPrivate,
                               const std::string& drKpPublic, const std::string& drRootKey,
                               const std::string& contactDrPublicKey, const std::string& uid,
                               DRKeyPairSource keys) {
  drSessionStorage storage(drStateJson);
  // Stored state wins over the key arguments, which only serve to start a session.
  if (!drStateJson.empty()) {
    auto restored = DRSession::Restore(storage, std::move(keys));
    if (!restored) return Fail(restored.error());
    // Restore gives no session only for empty text, which the test above has ruled out, so the
    // inner optional holds a value.
    return std::move(**restored);
  }
  if (drInitiator && !drKpPrivate.empty()) {
    auto priv = Base64Decode(drKpPrivate);
    if (!priv) return Fail("GetDRSession: decode DrKpPrivate", priv.error());
    // The private key goes into a pair at once, its public half still empty, so the destructor
    // wipes it if a later decode fails.
    drLocalPair local(std::move(*priv), {});
    auto pub = Base64Decode(drKpPublic);
    if (!pub) return Fail("GetDRSession: decode DrKpPublic", pub.error());
    local.pub = std::move(*pub);
    auto root = Base64Decode(drRootKey);
    if (!root) return Fail("GetDRSession: decode DrRootKey", root.error());
    auto session = DRSession::NewWithLocalPair(*root, std::move(local), storage, std::move(keys));
    // The session state has its own copy of the root key, so this one is wiped whether or not the
    // session was created.
    WipeBytes(*root);
    return session;
  }
  if (!drInitiator && !contactDrPublicKey.empty()) {
    auto remote = Base64Decode(contactDrPublicKey);
    if (!remote) return Fail("GetDRSession: decode ContactDrPublicKey", remote.error());
    auto root = Base64Decode(drRootKey);
    if (!root) return Fail("GetDRSession: decode DrRootKey", root.error());
    auto session = DRSession::NewWithRemoteKey(*root, *remote, storage, std::move(keys));
    WipeBytes(*root);
    return session;
  }
  // Reached when the key for the given role is missing: the initiator needs its own pair, the
  // other side the contact's public key, and neither stands in for the other.
  return Fail("GetDRSession: peer " + uid + " has no DR keys configured");
}

// The Base64 text is as secret as the key it encodes, so it gets the same wiping as the raw
// octets.
DRKeyPairText::~DRKeyPairText() { Wipe(privateKey); }

Result<DRKeyPairText> NewDRKeyPairText() {
  auto pair = GenerateDRKeyPair();
  if (!pair) return Fail(pair.error());
  DRKeyPairText out;
  out.privateKey = Base64Encode(pair->priv);
  out.publicKey = Base64Encode(pair->pub);
  return out;
}

}  // namespace vesk::client
