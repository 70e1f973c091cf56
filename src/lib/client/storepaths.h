// Shared pieces of the two record stores: what they ask of the identity that
// holds them, where a store folder lies and the record key of a uid.
// Internal to the client package.
#pragma once

#include <string>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// What a store asks of the identity that holds it.
class StoreOwner {
 public:
  virtual ~StoreOwner() = default;
  // The identity folder, where the store's own folder lies.
  virtual std::string Folder() const = 0;
  // Records a store folder named on first use.
  virtual vesk::Status Save() = 0;
};

// The folder of store dbFile among the owner's folders (Folders::Store).
Result<std::string> StoreFolder(const StoreOwner* owner, const std::string& dbFile);
// The record key: SHA-256 over the bytes of the uid.
Bytes RecordKey(const std::string& uid);

}  // namespace vesk::client
