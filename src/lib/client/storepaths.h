// Shared pieces of the two record stores: where a store folder lies and the
// record key of a uid. Internal to the client package.
#pragma once

#include <string>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// StoragePath / <Uuid of the current identity> / dbFile.
Result<std::string> StoreFolder(const std::string& dbFile);
// The record key: SHA-256 over the bytes of the uid.
Bytes RecordKey(const std::string& uid);

}  // namespace vesk::client
