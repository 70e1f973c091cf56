// KvStore: one LMDB environment in its own folder, opened for the length of
// one store operation and closed when the object is destroyed. LMDB's own
// locking lets several processes share a folder; within a process a lock per
// folder keeps a second environment on the same files from being opened while
// one is open (LMDB forbids that). Not thread-safe: one operation, one thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// The error of a Get on an absent key.
inline constexpr const char* kKeyNotFound = "key not found";

class KvStore {
 public:
  // Creates `folder` (one level, 0700) when missing and opens the environment.
  static Result<std::unique_ptr<KvStore>> Open(const std::string& folder);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // Inserts or replaces, in one write transaction.
  Status Put(const Bytes& key, const Bytes& value);
  // Removes the key in one write transaction; an absent key is no error.
  Status Delete(const Bytes& key);
  // The value under key, or kKeyNotFound.
  Result<Bytes> Get(const Bytes& key);
  // The values of `keys` in one read transaction, in the given order; stops
  // at the first absent key with kKeyNotFound, returning the values read before it.
  std::pair<std::vector<Bytes>, Status> GetMany(const std::vector<Bytes>& keys);
  // Every value in key order, from one read transaction.
  Result<std::vector<Bytes>> ReadAll();

 private:
  struct Impl;
  explicit KvStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::client
