// The in-memory password as a copy that is wiped when dropped, for the code
// that opens stores, rows and files with it. Internal to the client package.
#pragma once

#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/util/secure.h"

namespace vesk::client {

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
