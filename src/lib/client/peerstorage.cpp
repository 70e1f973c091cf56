/*
 * Keeps contacts as encrypted records in a key-value store, with a map of live Peer objects in
 * front of it for lookups. Storing goes from JSON through encryption to the cache, the store and
 * then the memo; LoadPeers goes the other way and decrypts only what the memo does not know. One
 * shared mutex guards the cache, the memo and DbFile: methods that open the store take it
 * exclusively, lookups take it shared. It does not guard the fields of the peers handed out.
 */
#include "lib/client/peerstorage.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "lib/client/kvstore.h"
#include "lib/client/mempass.h"
#include "lib/client/storepaths.h"
#include "lib/symcrypt.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/sha.h"

namespace vesk::client {

namespace {

// The names are read through the pointers, so the list must hold no null. Peers with equal names
// keep their incoming order.
void SortByName(std::vector<PeerPtr>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const PeerPtr& a, const PeerPtr& b) { return a->Name < b->Name; });
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Opens one record: the plaintext JSON (kept for the memo) and the decoded peer.
struct Opened {
  std::shared_ptr<const WipedString> plain;  // null when the record does not open
  std::optional<Peer> peer;
};

// The plaintext is kept even when its JSON does not decode, so a later load can skip the
// decryption and fail at the decoding alone.
Opened DecodeRecord(std::shared_ptr<const WipedString> plain) {
  Opened o;
  auto p = UnmarshalPeer(plain->str());
  if (p) o.peer = std::move(*p);
  o.plain = std::move(plain);
  return o;
}

// Runs on several threads at once from LoadPeers, so it works only on its arguments and must not
// touch the cache or the memo.
Opened OpenRecord(std::string_view password, const Bytes& value) {
  auto plain = SymDecrypt(password, value);
  if (!plain) return {};
  auto text = std::make_shared<const WipedString>(ToString(*plain));
  Wipe(plain->data(), plain->size());
  return DecodeRecord(std::move(text));
}

}  // namespace

// Has no lock of its own; whoever uses it holds the storage's mutex exclusively.
struct PeerStorage::Memo {
  // Key: SHA-256(SHA-256(password) || SHA-256(ciphertext)); value: the
  // plaintext, or null for a record this password does not open.
  std::map<Bytes, std::shared_ptr<const WipedString>> entries;
  // The entry of each contact's current record: a record stored again (a
  // follower stores one for every message) replaces its old plaintext, so
  // the memo holds one version per contact, not one per message.
  std::map<std::string, Bytes> current;

  // Hashing both parts first gives them a fixed length, 32 + 32 octets, so no other split of
  // password and ciphertext yields the same input. It also lets LoadPeers hash the password once
  // for all records.
  static Bytes Key(const Bytes& passwordTag, const Bytes& value) { return Sha256(Concat(passwordTag, Sha256(value))); }

  void Keep(const std::string& uid, const Bytes& key, std::shared_ptr<const WipedString> plain) {
    auto [it, fresh] = current.try_emplace(uid, key);
    // If a contact moves from key K1 to K2, the K1 plaintext is erased before K1 is overwritten,
    // as it->second is the only way to find it. An unchanged key skips this.
    if (!fresh && it->second != key) {
      entries.erase(it->second);
      it->second = key;
    }
    entries[key] = std::move(plain);
  }
  void Forget(const std::string& uid) {
    if (auto it = current.find(uid); it != current.end()) {
      // The entry goes first: its key lives in the node that the next line destroys.
      entries.erase(it->second);
      current.erase(it);
    }
  }
};

PeerStorage::PeerStorage() : memo_(std::make_unique<Memo>()) {}
// Defined here because destroying memo_ needs the complete Memo type, which the header only
// declares.
PeerStorage::~PeerStorage() = default;

namespace {
// Names the store's folder on first use and saves the identity so the name lasts.
Result<std::unique_ptr<KvStore>> OpenStore(StoreOwner* owner, std::string& dbFile) {
  // dbFile is the storage's own DbFile, so the name set here is reused by later calls. This write
  // is why even methods that only read records need the exclusive lock.
  if (dbFile.empty()) {
    dbFile = NewUuid();
    // Save runs with the storage's mutex held, so it must not call back into a method that locks
    // it.
    if (owner) (void)owner->Save();  // a later save records it
  }
  auto folder = StoreFolder(owner, dbFile);
  if (!folder) return Fail(folder.error());
  return KvStore::Open(*folder);
}
}  // namespace

Status PeerStorage::storePeerLocked(const PeerPtr& peer) {
  if (!peer) return Fail("StorePeer: no peer");
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto text = MarshalPeer(*peer);
  if (!text) return Fail(text.error());
  auto memPass = MemPass();
  if (!memPass) return Fail(memPass.error());
  auto dbPass = peer->GetDbPassword();
  if (!dbPass) return Fail(dbPass.error());
  WipedString password(*dbPass);
  Wipe(*dbPass);
  auto plain = std::make_shared<const WipedString>(std::move(*text));
  Bytes bytes = ToBytes(plain->str());
  auto value = SymEncrypt(password.str(), bytes);
  // Wiped before the result is tested, so the copy is cleared on the failing path too.
  Wipe(bytes.data(), bytes.size());
  if (!value) return Fail(value.error());
  // Errors above this line leave the cache as it was.
  cache_[peer->Uid] = peer;
  auto st = (*db)->Put(RecordKey(peer->Uid), *value);
  // Only a written record enters the memo, under the same key that LoadPeers computes, so the next
  // load with this password finds it.
  if (st) memo_->Keep(peer->Uid, Memo::Key(Sha256(password.str()), *value), std::move(plain));
  return st;
}

Status PeerStorage::StorePeer(const PeerPtr& peer) {
  std::unique_lock g(mu_);
  return storePeerLocked(peer);
}

Result<PeerPtr> PeerStorage::LoadPeer(const std::string& uid, std::string_view password) {
  std::unique_lock g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto value = (*db)->Get(RecordKey(uid));
  if (!value) return Fail(value.error());
  // A record unchanged since this run last opened it costs no derivation.
  if (auto it = memo_->entries.find(Memo::Key(Sha256(password), *value)); it != memo_->entries.end() && it->second) {
    auto p = UnmarshalPeer(it->second->str());
    if (!p) return Fail(p.error());
    // This is a separate object from the cached one, so changes to it do not show in lookups until
    // it is stored.
    return std::make_shared<Peer>(std::move(*p));
  }
  auto plain = SymDecrypt(password, *value);
  if (!plain) return Fail(plain.error());
  WipedString text(ToString(*plain));
  Wipe(plain->data(), plain->size());
  auto p = UnmarshalPeer(text.str());
  if (!p) return Fail(p.error());
  return std::make_shared<Peer>(std::move(*p));
}

Status PeerStorage::DeletePeer(const std::string& uid) {
  std::unique_lock g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto st = (*db)->Delete(RecordKey(uid));
  // After a failed delete the contact stays in the cache and can still be found.
  if (st) {
    cache_.erase(uid);
    memo_->Forget(uid);
  }
  return st;
}

Result<std::vector<PeerPtr>> PeerStorage::LoadPeers(std::string_view password) {
  std::unique_lock g(mu_);
  std::vector<Bytes> values;
  {
    auto db = OpenStore(owner_, DbFile);
    if (!db) return Fail(db.error());
    auto all = (*db)->ReadAll();
    if (!all) return Fail(all.error());
    values = std::move(*all);
  }  // the store is closed before the slow part

  // Every record costs one password derivation: open them on all cores,
  // except those this run has already opened (or failed to) with this password.
  Bytes tag = Sha256(password);
  std::vector<Bytes> keys(values.size());
  std::vector<Opened> opened(values.size());
  std::vector<size_t> pending;
  for (size_t i = 0; i < values.size(); ++i) {
    keys[i] = Memo::Key(tag, values[i]);
    auto it = memo_->entries.find(keys[i]);
    if (it == memo_->entries.end())
      pending.push_back(i);
    else if (it->second)
      opened[i] = DecodeRecord(it->second);
  }
  // With five records of which 0 and 3 are in the memo, pending is {1, 2, 4} and k = 1 fills
  // opened[2]. Each task writes its own slot and no vector is resized, so the tasks need no lock;
  // the memo is updated only afterwards, on this thread.
  ParallelFor(pending.size(), [&](size_t k) { opened[pending[k]] = OpenRecord(password, values[pending[k]]); });
  for (size_t i : pending) {
    if (opened[i].peer) memo_->Keep(opened[i].peer->Uid, keys[i], opened[i].plain);
    else memo_->entries[keys[i]] = opened[i].plain;  // another password's record: it does not change
  }

  std::vector<PeerPtr> out;
  for (auto& o : opened) {
    if (!o.peer) continue;  // another password's record, or damaged
    auto p = std::make_shared<Peer>(std::move(*o.peer));
    // Replaces the object cached under this uid. Callers holding the earlier pointer keep a live
    // peer, but lookups no longer return it. Peers loaded earlier with another password stay
    // cached.
    cache_[p->Uid] = p;
    out.push_back(std::move(p));
  }
  SortByName(out);
  return out;
}

std::vector<PeerPtr> PeerStorage::GetPeers() const {
  std::shared_lock g(mu_);
  std::vector<PeerPtr> out;
  out.reserve(cache_.size());
  for (const auto& [uid, p] : cache_) out.push_back(p);
  SortByName(out);
  return out;
}

template <typename Pred>
PeerPtr PeerStorage::findLocked(Pred pred) const {
  // The map is ordered by uid, so among several matches the lowest uid wins. The caller holds the
  // mutex.
  for (const auto& [uid, p] : cache_)
    if (pred(*p)) return p;
  return nullptr;
}

PeerPtr PeerStorage::GetFromPublicKey(std::string_view key) const {
  std::shared_lock g(mu_);
  return findLocked([&](const Peer& p) { return p.ContactPublicKey == key; });
}

// For callers already holding the lock: std::shared_mutex must not be locked again by the same
// thread, so they cannot use GetFromInvitationId.
PeerPtr PeerStorage::getFromInvitationIdLocked(std::string_view id) const {
  return findLocked([&](const Peer& p) { return p.InvitationId == id; });
}

PeerPtr PeerStorage::GetFromInvitationId(std::string_view id) const {
  std::shared_lock g(mu_);
  return getFromInvitationIdLocked(id);
}

PeerPtr PeerStorage::GetFromMyLookupKey(std::string_view key) const {
  std::shared_lock g(mu_);
  return findLocked([&](const Peer& p) { return p.MyLookupKp && p.MyLookupKp->Public == key; });
}

PeerPtr PeerStorage::GetFromName(std::string_view name) const {
  std::shared_lock g(mu_);
  return findLocked([&](const Peer& p) { return p.Name == name; });
}

PeerPtr PeerStorage::GetFromUid(std::string_view uid) const {
  std::shared_lock g(mu_);
  auto it = cache_.find(std::string(uid));
  return it == cache_.end() ? nullptr : it->second;
}

PeerPtr PeerStorage::GetActiveFromName(std::string_view name) const {
  std::shared_lock g(mu_);
  // With a pending "Ann" under uid "a" and a complete one under "b", this finds "b", where
  // GetFromName would give "a". Both searches run under one lock, so the cache cannot change
  // between them.
  PeerPtr active = findLocked([&](const Peer& p) { return p.Name == name && !p.InvitationPending(); });
  return active ? active : findLocked([&](const Peer& p) { return p.Name == name; });
}

bool PeerStorage::ActiveNameExists(std::string_view name) const {
  std::shared_lock g(mu_);
  return findLocked([&](const Peer& p) { return p.Name == name && !p.InvitationPending(); }) != nullptr;
}

// Counts pending invitations too, and locks inside GetFromName, so it must not be called with the
// lock held.
bool PeerStorage::NameExists(std::string_view name) const { return GetFromName(name) != nullptr; }

OrderedJson PeerStorageToJson(const PeerStorage& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.DbFile.empty()) j["db_file"] = s.DbFile;
  return j;
}

// Fills an existing object because a PeerStorage cannot be copied or returned by value from a
// local.
Status PeerStorageFromJson(const Json& j, PeerStorage& out) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into PeerStorage");
  return ReadString(j, "db_file", out.DbFile);
}

}  // namespace vesk::client
