// PeerStorage: the identity's contacts, one encrypted record per peer in an
// LMDB store in the folder StoragePath/<owning identity Uuid>/DbFile. Keys
// are the SHA-256 of the peer's Uid; values are its JSON as a password
// message under the peer's database password, else the in-memory password.
// Loading with one password yields exactly the records it opens. Every peer
// loaded or stored in this run stays in an in-memory cache that answers all
// lookups; the cached objects are the ones handed to callers.
//
// Thread-safe: operations that open the store hold the write lock for their
// whole run; cache lookups hold the read lock. Other processes may use the
// same store at the same time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/peer.h"
#include "lib/client/storepaths.h"
#include "lib/error.h"
#include "lib/util/json.h"

namespace vesk::client {

class PeerStorage {
 public:
  std::string DbFile;  // folder name; assigned (and the identity saved) on first use

  PeerStorage();
  ~PeerStorage();
  PeerStorage(const PeerStorage&) = delete;
  PeerStorage& operator=(const PeerStorage&) = delete;

  // Writes the record and caches the very object (the cache is updated even when the write fails).
  Status StorePeer(const PeerPtr& peer);
  // Reads one record with `password`; the cache is not touched.
  Result<PeerPtr> LoadPeer(const std::string& uid, std::string_view password);
  // Removes the record and then its cache entry; an unknown uid is no error.
  Status DeletePeer(const std::string& uid);
  // Every record `password` opens, cached, sorted by Name (byte order); the
  // others are passed over silently. Records are opened in parallel.
  Result<std::vector<PeerPtr>> LoadPeers(std::string_view password);
  // The cached peers sorted by Name; the store is not opened.
  std::vector<PeerPtr> GetPeers() const;

  // Cache lookups: the first match in cache order, or nullptr.
  PeerPtr GetFromPublicKey(std::string_view key) const;
  PeerPtr GetFromInvitationId(std::string_view id) const;
  PeerPtr GetFromMyLookupKey(std::string_view key) const;  // peers without a lookup pair never match
  PeerPtr GetFromName(std::string_view name) const;
  PeerPtr GetFromUid(std::string_view uid) const;
  bool NameExists(std::string_view name) const;
  // The contact of that name whose invitation is complete, else any of that
  // name, else nullptr: a pending invitation never hides the working contact.
  PeerPtr GetActiveFromName(std::string_view name) const;
  // Whether a contact of that name has a complete invitation.
  bool ActiveNameExists(std::string_view name) const;

  // For operations of other files that must search and store under one hold of the lock.
  std::unique_lock<std::shared_mutex> WriteLock() { return std::unique_lock(mu_); }
  std::shared_lock<std::shared_mutex> ReadLock() const { return std::shared_lock(mu_); }
  // The work of StorePeer; the caller holds WriteLock().
  Status storePeerLocked(const PeerPtr& peer);
  // GetFromInvitationId with a lock already held.
  PeerPtr getFromInvitationIdLocked(std::string_view id) const;

  // The identity whose folder holds the store (set by the identity itself).
  void SetOwner(StoreOwner* owner) { owner_ = owner; }

 private:
  StoreOwner* owner_ = nullptr;
  struct Memo;
  template <typename Pred>
  PeerPtr findLocked(Pred pred) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, PeerPtr> cache_;
  // Plaintexts of records already opened in this run, by ciphertext and
  // password: reopening an unchanged record costs no second key derivation.
  std::unique_ptr<Memo> memo_;
};

// {"db_file":..}, left out when empty.
OrderedJson PeerStorageToJson(const PeerStorage& s);
Status PeerStorageFromJson(const Json& j, PeerStorage& out);

}  // namespace vesk::client
