/*
 * Hands the configuration's pass to the caller as a WipedString, wiping the intermediate result
 * before returning.
 */
#include "lib/client/mempass.h"

#include "lib/client/config.h"

namespace vesk::client {

Result<std::unique_ptr<WipedString>> MemPass() {
  auto pass = GetConfig().GetMemPass();
  if (!pass) return Fail(pass.error());
  auto out = std::make_unique<WipedString>(*pass);
  Wipe(*pass);
  return out;
}

}  // namespace vesk::client
