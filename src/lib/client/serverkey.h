// The one way a server record that holds no key gets one: the "publicKey"
// entry of the server's "/id" document (empty when the document has none).
// Whether the record is stored afterwards is each caller's choice. Plain
// functions, safe on any thread for distinct records.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "lib/client/server.h"
#include "lib/error.h"

namespace vesk::client {

// Reads the "/id" document of a server URL (HttpGetId, unless a caller has
// its own reader with its own reports).
using ServerIdReader = std::function<Result<std::map<std::string, std::string>>(const std::string& url)>;

// When server.PublicKey is empty, sets it from the "/id" document at
// server.Url; true when it did, false when the record already had a key.
// The reader's error is returned unchanged and leaves the record as it was.
Result<bool> FetchServerKeyIfMissing(Server& server, const ServerIdReader& readId = {});

}  // namespace vesk::client
