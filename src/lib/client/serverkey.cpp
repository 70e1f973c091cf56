/*
 * Looks up a missing server key over HTTP, or through the caller's reader when one is given.
 */
#include "lib/client/serverkey.h"

#include "lib/http.h"

namespace vesk::client {

Result<bool> FetchServerKeyIfMissing(Server& server, const ServerIdReader& readId) {
  if (!server.PublicKey.empty()) return false;
  auto doc = readId ? readId(server.Url) : HttpGetId(server.Url);
  if (!doc) return std::unexpected(doc.error());
  auto it = doc->find("publicKey");
  server.PublicKey = it == doc->end() ? "" : it->second;
  // True even when the key found is empty, so a later call asks again.
  return true;
}

}  // namespace vesk::client
