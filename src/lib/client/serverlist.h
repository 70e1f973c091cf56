// ServerList: a named list of servers with index and key lookups. The
// identity keeps its known servers in one. Plain data without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/server.h"

namespace vesk::client {

struct ServerList {
  std::string Name;
  // Shared records: a filtered list holds the very servers of its source.
  std::vector<std::shared_ptr<Server>> Servers;

  // A new list with the same Name holding the servers at `indexes`, in that
  // order; every index is checked first, so an invalid one yields only the error.
  Result<ServerList> FilterByIdxs(const std::vector<int64_t>& indexes) const;
  Result<std::shared_ptr<Server>> GetServerByIdx(int64_t index) const;
  // The first server whose PublicKey equals `publicKey`, or nullptr.
  std::shared_ptr<Server> GetServerByPubkey(std::string_view publicKey) const;
  // Appends CreateServerFromUrl of each URL; stops at the first failure,
  // keeping the servers appended before it.
  Status AddUrls(const std::vector<std::string>& urls);
};

// {"name":..,"servers":[..]}, both left out when empty.
OrderedJson ServerListToJson(const ServerList& l);
Result<ServerList> ServerListFromJson(const Json& j);

}  // namespace vesk::client
