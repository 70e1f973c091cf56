// Shared pieces of the two record stores: where a store folder lies, the
// record key of a uid, and a password copy that is wiped when dropped.
// Internal to the client package.
#pragma once

#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/util/encoding.h"
#include "lib/util/secure.h"

namespace vesk::client {

// StoragePath / <Uuid of the current identity> / dbFile.
Result<std::string> StoreFolder(const std::string& dbFile);
// The record key: SHA-256 over the bytes of the uid.
Bytes RecordKey(const std::string& uid);

// A password copy that is wiped when it goes out of scope.
class WipedString {
 public:
  explicit WipedString(std::string s = {}) : s_(std::move(s)) {}
  ~WipedString() { Wipe(s_); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// The in-memory password, or "password not set".
Result<std::unique_ptr<WipedString>> MemPass();

}  // namespace vesk::client
