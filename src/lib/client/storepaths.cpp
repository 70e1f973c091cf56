#include "lib/client/storepaths.h"

#include "lib/client/context.h"
#include "lib/util/sha.h"

namespace vesk::client {

Result<std::string> StoreFolder(const StoreOwner* owner, const std::string& dbFile) {
  // An empty name would put the store's files loose in the identity folder.
  if (dbFile.empty()) return Fail("store folder name not set");
  if (!owner) return Fail("no current identity");
  return Folders(owner->Folder()).Store(dbFile);
}

Bytes RecordKey(const std::string& uid) { return Sha256(uid); }

}  // namespace vesk::client
