// Identity: the user's nickname, root key pair, stores and invitation state,
// kept in one password-encrypted identity file. (Skeleton: completed with the
// local-state work.)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace vesk::client {

class Identity {
 public:
  std::string Nickname;
  std::string Uuid;

  // Encrypts the identity with the in-memory password and writes Config.IdentityFile atomically.
  Status Save();
  // Removes StoragePath joined with Uuid and everything below it.
  Status WipeFolder();
};

// Records path in Config.IdentityFile, sets the in-memory password, opens and
// decodes the file; on success makes it the current identity.
Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& path, std::string_view password);
// A new identity with a new UUID and root key pair; made current; its folder created.
Result<std::shared_ptr<Identity>> CreateIdentity(const std::string& nickname);

}  // namespace vesk::client
