// ServerStorage: the identity's message servers, one encrypted record per
// server in an LMDB store in the folder StoragePath/<owning identity
// Uuid>/DbFile. Keys are the SHA-256 of the server uid; values are the
// record's JSON as a password message under the in-memory password. The store
// is opened and closed by every operation; nothing is cached.
//
// Thread-safe: every public operation holds the object's mutex from start to
// end. Other processes may use the same store at the same time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/client/server.h"
#include "lib/client/storepaths.h"
#include "lib/error.h"
#include "lib/util/json.h"
#include "messages.pb.h"

namespace vesk::client {

class ServerStorage {
 public:
  std::string DbFile;  // folder name inside the identity folder

  ServerStorage() = default;
  ServerStorage(const ServerStorage&) = delete;
  ServerStorage& operator=(const ServerStorage&) = delete;

  // Inserts or replaces the server's record.
  Status StoreServer(const Server& server);
  // Whether a record exists under the server's uid; read failures answer no.
  Result<bool> ServerExists(const Server& server);
  // Writes the record only when none exists under its uid (check and write under one lock hold).
  Status StoreServerIfNotExists(const Server& server);
  // The record stored under `uid` exactly as given (a plain URL finds only a server without login).
  Result<Server> LoadServer(const std::string& uid);
  // Removes the record under `uid`; an unknown uid is no error.
  Status DeleteServer(const std::string& uid);
  // Every record in key order; the first record that does not open fails the whole call.
  Result<std::vector<Server>> LoadAllServers();
  Result<std::vector<vesklib::ServerCard>> LoadAllServerCards();
  // The records of `uids` in that order; an unknown uid fails the call.
  Result<std::vector<Server>> LoadServersFromUids(const std::vector<std::string>& uids);
  Result<std::vector<vesklib::ServerCard>> LoadServerCardsFromUids(const std::vector<std::string>& uids);

  // The identity whose folder holds the store (set by the identity itself).
  void SetOwner(StoreOwner* owner) { owner_ = owner; }

 private:
  StoreOwner* owner_ = nullptr;
  Status storeServerLocked(const Server& server);
  Result<bool> serverExistsLocked(const Server& server);

  std::mutex mu_;
};

// {"db_file":..}, left out when empty.
OrderedJson ServerStorageToJson(const ServerStorage& s);
Status ServerStorageFromJson(const Json& j, ServerStorage& out);

}  // namespace vesk::client
