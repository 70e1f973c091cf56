// Polling jobs: per message server, the lookup key pairs it must be asked
// about; and the background job written to the identity's ".jobs" file.
// Plain data; see Identity::GetRequestJobs and Identity::SaveCheckJobs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/json.h"

namespace vesk::client {

struct RequestsJob {
  std::optional<client::Server> Server;  // the server as stored, credentials and key pair included
  std::vector<KeyPair> LookupKeys;       // the public halves are the lookup keys
};

struct BackgroundJob {
  std::string RootPublic;                // public half of the identity's root pair
  std::optional<KeyPair> Device;
  std::vector<RequestsJob> Jobs;
};

// JSON: every key left out when empty; the records are written in full.
OrderedJson RequestsJobToJson(const RequestsJob& j);
Result<RequestsJob> RequestsJobFromJson(const Json& j);
OrderedJson BackgroundJobToJson(const BackgroundJob& b);
Result<BackgroundJob> BackgroundJobFromJson(const Json& j);

}  // namespace vesk::client
