/*
 * Keeps each server as an encrypted record in a key-value store that is opened afresh for every
 * operation. A write turns the record into JSON, encrypts it under the in-memory password and puts
 * it under the hash of its uid; a read goes the opposite way through OpenRecord. The mutex guards
 * the whole of an operation, and the private Locked methods expect it to be held already. The card
 * loaders take no lock of their own, because they build on the full-record loaders, which do.
 */
#include "lib/client/serverstorage.h"

#include "lib/client/kvstore.h"
#include "lib/client/mempass.h"
#include "lib/client/storepaths.h"
#include "lib/symcrypt.h"

namespace vesk::client {

namespace {

// The folder is worked out first, so an empty store name or a missing owner fails before any store
// is opened.
Result<std::unique_ptr<KvStore>> OpenStore(const StoreOwner* owner, const std::string& dbFile) {
  auto folder = StoreFolder(owner, dbFile);
  if (!folder) return Fail(folder.error());
  return KvStore::Open(*folder);
}

// The clear record exists twice here, as octets and as text. Each copy is wiped as soon as the
// next step has used it, the text even when it does not parse.
Result<Server> OpenRecord(const std::string& password, const Bytes& value) {
  auto plain = SymDecrypt(password, value);
  if (!plain) return Fail(plain.error());
  std::string text = ToString(*plain);
  Wipe(plain->data(), plain->size());
  auto s = UnmarshalServer(text);
  Wipe(text);
  return s;
}

// Decrypts every value in order; the first failure fails the whole list.
Result<std::vector<Server>> OpenRecords(const std::string& password, const std::vector<Bytes>& values) {
  std::vector<Server> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto s = OpenRecord(password, v);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<vesklib::ServerCard> Cards(const std::vector<Server>& servers) {
  std::vector<vesklib::ServerCard> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(s.GetServerCard());
  return out;
}

}  // namespace

// The caller must hold mu_. The JSON text is wiped once copied into plain, and plain is wiped
// before the result of the encryption is looked at, so a failed encryption does not leave it
// behind.
Status ServerStorage::storeServerLocked(const Server& server) {
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto text = MarshalServer(server);
  if (!text) return Fail(text.error());
  auto pass = MemPass();
  if (!pass) return Fail(pass.error());
  Bytes plain = ToBytes(*text);
  Wipe(*text);
  auto value = SymEncrypt((*pass)->str(), plain);
  Wipe(plain.data(), plain.size());
  if (!value) return Fail(value.error());
  return (*db)->Put(RecordKey(server.GetUid()), *value);
}

Result<bool> ServerStorage::serverExistsLocked(const Server& server) {
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  // Only a store that does not open is reported as an error; a failed Get of whatever kind counts
  // as absent.
  return (*db)->Get(RecordKey(server.GetUid())).has_value();
}

Status ServerStorage::StoreServer(const Server& server) {
  std::lock_guard<std::mutex> g(mu_);
  return storeServerLocked(server);
}

Result<bool> ServerStorage::ServerExists(const Server& server) {
  std::lock_guard<std::mutex> g(mu_);
  return serverExistsLocked(server);
}

Status ServerStorage::StoreServerIfNotExists(const Server& server) {
  std::lock_guard<std::mutex> g(mu_);
  // The Locked variants are needed here: std::mutex is not recursive, so calling ServerExists or
  // StoreServer would lock mu_ a second time on the same thread.
  auto exists = serverExistsLocked(server);
  if (!exists) return Fail(exists.error());
  if (*exists) return {};
  return storeServerLocked(server);
}

Result<Server> ServerStorage::LoadServer(const std::string& uid) {
  std::lock_guard<std::mutex> g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto pass = MemPass();
  // Fetched before the read, so without a password the call reports that error even for an unknown
  // uid.
  if (!pass) return Fail(pass.error());
  auto value = (*db)->Get(RecordKey(uid));
  if (!value) return Fail(value.error());
  return OpenRecord((*pass)->str(), *value);
}

Status ServerStorage::DeleteServer(const std::string& uid) {
  std::lock_guard<std::mutex> g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  // No password is needed, since the value is never decrypted.
  return (*db)->Delete(RecordKey(uid));
}

Result<std::vector<Server>> ServerStorage::LoadAllServers() {
  std::lock_guard<std::mutex> g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto pass = MemPass();
  if (!pass) return Fail(pass.error());
  // Keys are hashes, so key order has nothing to do with names or the order of insertion.
  auto values = (*db)->ReadAll();
  if (!values) return Fail(values.error());
  return OpenRecords((*pass)->str(), *values);
}

Result<std::vector<vesklib::ServerCard>> ServerStorage::LoadAllServerCards() {
  // mu_ must not be held here, as LoadAllServers locks it. The cards are then made from a local
  // list, which needs no lock.
  auto servers = LoadAllServers();
  if (!servers) return Fail(servers.error());
  return Cards(*servers);
}

Result<std::vector<Server>> ServerStorage::LoadServersFromUids(const std::vector<std::string>& uids) {
  std::lock_guard<std::mutex> g(mu_);
  auto db = OpenStore(owner_, DbFile);
  if (!db) return Fail(db.error());
  auto pass = MemPass();
  if (!pass) return Fail(pass.error());
  std::vector<Bytes> keys;
  keys.reserve(uids.size());
  for (const auto& uid : uids) keys.push_back(RecordKey(uid));
  auto [values, st] = (*db)->GetMany(keys);
  // The status comes beside the values and is checked before they are used.
  if (!st) return Fail(st.error());
  return OpenRecords((*pass)->str(), values);
}

Result<std::vector<vesklib::ServerCard>> ServerStorage::LoadServerCardsFromUids(const std::vector<std::string>& uids) {
  auto servers = LoadServersFromUids(uids);
  if (!servers) return Fail(servers.error());
  return Cards(*servers);
}

OrderedJson ServerStorageToJson(const ServerStorage& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.DbFile.empty()) j["db_file"] = s.DbFile;
  return j;
}

Status ServerStorageFromJson(const Json& j, ServerStorage& out) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into ServerStorage");
  // Restores only the folder name. The owner is not part of the JSON, and until SetOwner is called
  // operations fail with "no current identity".
  return ReadString(j, "db_file", out.DbFile);
}

}  // namespace vesk::client
