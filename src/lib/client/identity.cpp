/*
 * Creates, loads, saves and wipes a user's identity, and derives from it the list of server polls.
 * CreateIdentity and LoadIdentity both end in an identity that MakeCurrent has put into the global
 * configuration, from which Save takes its path and MemPass the password. IdentityToJson and
 * IdentityFromJson are the two halves of the saved form and must agree on every key. Hidden
 * contacts stay sealed in HiddenPeers until TryUnlockHidden opens them into a separate list, which
 * GetRequestJobs reads beside the ordinary contacts. SaveCheckJobs writes that poll list, sealed,
 * into the identity's folder.
 */
#include "lib/client/identity.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "lib/client/config.h"
#include "lib/client/context.h"
#include "lib/client/mempass.h"
#include "lib/client/recordjson.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// The configuration holds a plain pointer to the current identity; this keeps
// that identity alive even when the caller drops its handle (a failed
// creation leaves the new identity current).
void MakeCurrent(std::shared_ptr<Identity> id) {
  static std::mutex mu;
  static std::shared_ptr<Identity> current;
  std::lock_guard<std::mutex> g(mu);
  // The configuration is switched first and the old handle released second. The other way round,
  // it would briefly point to an identity that may just have been destroyed.
  GetConfig().SetIdentity(id.get());
  current = std::move(id);
}

// 26 lower-case letters, 26 capitals and 10 digits make the 62 passed to RandomIntn, whose results
// 0 to 61 leave out the terminating zero. Changing the alphabet means changing that number.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Serialises whole strings: characters of two strings never interleave.
std::mutex& RandomStringMutex() {
  static std::mutex mu;
  return mu;
}

// Requires RandomStringMutex() held by the caller.
std::string randomStringLocked(int64_t length) {
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) out.push_back(kAlphabet[RandomIntn(62)]);
  return out;
}

}  // namespace

std::string randomLenString(int64_t min, int64_t max) {
  std::lock_guard<std::mutex> g(RandomStringMutex());
  // Both ends are included: for 4 and 20 the draw is RandomIntn(17), 0 to 16, giving lengths 4 to
  // 20. With max at or below min the length is simply min, which must not be negative because it
  // is cast to size_t.
  int64_t length = max > min ? min + RandomIntn(max - min + 1) : min;
  return randomStringLocked(length);
}

// The JSON holds private keys, so it lives in a WipedString and reaches the disk only as armored
// text sealed with the password in memory. The atomic write means that a failed save does not
// leave a half-written identity file.
vesk::Status Identity::Save() {
  const std::string& path = GetConfig().IdentityFile;
  if (path.empty()) return Fail("identity filename empty");
  auto text = DumpJson(IdentityToJson(*this));
  if (!text) return Fail(text.error());
  WipedString json(std::move(*text));
  auto pass = MemPass();
  if (!pass) return Fail(pass.error());
  auto armored = SymEncryptArmoredText((*pass)->str(), json.str());
  if (!armored) return Fail(armored.error());
  return WriteFileAtomic(path, *armored, 0600);
}

Identity::Identity() {
  // Both stores are given this object's address, so an identity has to stay where it was built;
  // the code here makes it with make_shared and passes the handle around.
  Peers.SetOwner(this);
  MessageServers.SetOwner(this);
}

// StoragePath is not part of the saved JSON. It must be set from the configuration, as
// CreateIdentity and LoadIdentity do, before a path is built from it.
std::string Identity::Folder() const { return JoinPath(StoragePath, Uuid); }

vesk::Status Identity::CreateFolder() { return MkdirAll(Folder(), 0700); }

vesk::Status Identity::WipeFolder() {
  // Without a uuid the folder would be the storage path itself, with every
  // identity and the identity files in it.
  if (Uuid.empty()) return Fail("identity has no uuid");
  // The error_code form reports a failure as a status instead of an exception. A folder that does
  // not exist counts as success.
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  if (ec) return Fail(PathError("remove", Folder(), ec.value()));
  return {};
}

// Nothing marks which blob belongs to which password, so each one is tried and a failed decryption
// only means "not this one". Several may open with the same password. One that opens but does not
// parse ends the search with an error, and contacts unlocked before it stay unlocked.
vesk::Status Identity::TryUnlockHidden(std::string_view password) {
  bool found = false;
  for (const auto& blob : HiddenPeers) {
    auto plain = SymDecrypt(password, blob);
    if (!plain) continue;
    WipedString text(ToString(*plain));
    Wipe(plain->data(), plain->size());
    auto p = UnmarshalPeer(text.str());
    if (!p) return Fail(p.error());
    auto peer = std::make_shared<Peer>(std::move(*p));
    // The password that opened the blob also becomes the contact's database password, so its
    // messages can be read without asking again.
    peer->SetDbPassword(std::string(password));
    unlockedHiddenPeers_.push_back(std::move(peer));
    found = true;
  }
  if (!found) return Fail("no peer found");
  return {};
}

vesk::Status Identity::generateRandomHiddenStuff() {
  // The count runs from 0 to maxHiddenCount - 1, so having no decoys at all is a normal outcome.
  int64_t count = RandomIntn(maxHiddenCount);
  for (int64_t i = 0; i < count; ++i) {
    auto p = std::make_shared<Peer>();
    p->Uid = NewUuid();
    for (auto* kp : {&p->MyEncryptionKp, &p->MyIdentity, &p->MyLookupKp}) {
      auto k = NewKeyPair();
      // A failed key ends the whole run, but decoys stored in earlier rounds remain.
      // CreateIdentity ignores this status, so a new identity may have fewer decoys than were
      // drawn.
      if (!k) return Fail(k.error());
      *kp = std::move(*k);
    }
    p->Name = randomLenString(4, 20);
    // The contact keys are the decoy's own public halves, crossed, so the
    // record looks like any finished contact.
    p->ContactPublicKey = p->MyLookupKp->Public;
    p->ContactEncryption = p->MyIdentity->Public;
    p->ContactLookupKey = p->MyEncryptionKp->Public;
    p->SetDbPassword(randomLenString(8, 14));
    (void)Peers.StorePeer(p);  // one decoy less is no failure
  }
  return {};
}

// The root key is made before MakeCurrent, so a key failure leaves the previous identity current.
// A folder failure comes later and leaves the new one current although an error is returned. Save
// is not called here; the caller has to do it to keep the identity.
Result<std::shared_ptr<Identity>> CreateIdentity(const std::string& nickname) {
  auto id = std::make_shared<Identity>();
  id->Nickname = nickname;
  id->Uuid = NewUuid();
  id->StoragePath = GetConfig().StoragePath;
  auto kp = NewKeyPair();
  if (!kp) return Fail(kp.error());
  id->RootKp = std::move(*kp);
  MakeCurrent(id);
  id->MessageServers.DbFile = NewUuid();
  if (auto st = id->CreateFolder(); !st) return Fail(st.error());
  (void)id->generateRandomHiddenStuff();
  return id;
}

Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& path, std::string_view password) {
  Config& cfg = GetConfig();
  // The password and the file path go into the configuration before the file is read, and they
  // stay there when a later step fails.
  if (auto st = cfg.SetMemPass(password); !st) return Fail(st.error());
  cfg.IdentityFile = path;
  auto armored = ReadFileString(path);
  if (!armored) return Fail(armored.error());
  auto text = SymDecryptArmoredText(password, *armored);
  if (!text) return Fail(text.error());
  WipedString json(std::move(*text));
  auto j = ParseJsonObject(json.str());
  // From here on the password has already opened the file, so errors are marked kDamaged: the
  // contents are at fault. A failed decryption above keeps its ordinary kind, which lets a caller
  // tell the two apart.
  if (!j) return Fail(ErrorKind::kDamaged, j.error().text());
  auto id = IdentityFromJson(*j);
  if (!id) return Fail(ErrorKind::kDamaged, id.error().text());
  (*id)->StoragePath = cfg.StoragePath;
  MakeCurrent(*id);
  if (!(*id)->Peers.DbFile.empty()) {
    // The identity stays usable without its contacts (server commands, wipe);
    // commands that need them look at the status.
    if (auto peers = (*id)->Peers.LoadPeers(password); !peers) (*id)->PeerStoreStatus = Fail(peers.error());
  }
  return *id;
}

// Contacts unlocked from HiddenPeers, StoragePath and PeerStoreStatus are left out on purpose of
// this form: they belong to the running process. Some empty lists are omitted, while "peers",
// "known_servers" and "message_servers" are written in any case.
OrderedJson IdentityToJson(const Identity& id) {
  OrderedJson j = OrderedJson::object();
  PutString(j, "nickname", id.Nickname);
  PutString(j, "default_avatar", id.DefaultAvatar);
  if (!id.Avatars.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& a : id.Avatars) arr.push_back(AvatarToJson(a));
    j["avatars"] = std::move(arr);
  }
  PutKeyPair(j, "id_kp", id.RootKp);
  PutString(j, "status", id.Status);
  j["peers"] = PeerStorageToJson(id.Peers);
  if (!id.HiddenPeers.empty()) {
    OrderedJson arr = OrderedJson::array();
    // The blobs are written still sealed; Base64 only makes the octets fit a JSON string.
    for (const auto& b : id.HiddenPeers) arr.push_back(Base64Encode(b));
    j["hidden_peers"] = std::move(arr);
  }
  if (!id.Personae.Peers.empty()) j["faces"] = PeerListToJson(id.Personae);
  PutKeyPair(j, "device", id.Device);
  j["known_servers"] = ServerListToJson(id.KnownServers);
  j["message_servers"] = ServerStorageToJson(id.MessageServers);
  PutString(j, "default_db_password", id.DefaultDbPassword);
  PutBool(j, "db_password_store", id.DbPasswordStore);
  if (!id.OwnedDevices.Peers.empty()) j["owned_devices"] = PeerListToJson(id.OwnedDevices);
  if (!id.StaticMtkServerPaths.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& l : id.StaticMtkServerPaths) arr.push_back(ServerListToJson(l));
    j["static_mtk_server_paths"] = std::move(arr);
  }
  PutStrings(j, "dynamic_mtk_serve_rules", id.DynamicMtkServeRules);
  PutInt(j, "invitation_timeout", id.InvitationTimeout);
  PutString(j, "uuid", id.Uuid);
  return j;
}

namespace {

Status ReadPeerList(const Json& j, std::string_view key, PeerList& out) {
  auto arr = ReadArray(j, key);
  if (!arr) return Fail(arr.error());
  // Success without an array leaves the list as it was, so an omitted key such as "faces" reads
  // back as an empty list.
  if (!*arr) return {};
  auto l = PeerListFromJson(**arr);
  if (!l) return Fail(l.error());
  out = std::move(*l);
  return {};
}

// Lets a reader that wants an existing object be skipped when there is none, without treating that
// as an error.
template <typename F>
Status ReadObjectWith(const Json& j, std::string_view key, F read) {
  auto obj = ReadObject(j, key);
  if (!obj) return Fail(obj.error());
  if (!*obj) return {};
  return read(**obj);
}

// Stops at the first element that fails. Elements read before it have already been appended, which
// does no harm because IdentityFromJson then drops the whole identity.
template <typename F>
Status ReadEach(const Json& j, std::string_view key, F read) {
  auto arr = ReadArray(j, key);
  if (!arr) return Fail(arr.error());
  if (!*arr) return {};
  for (const auto& e : **arr)
    if (auto st = read(e); !st) return st;
  return {};
}

}  // namespace

Result<std::shared_ptr<Identity>> IdentityFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Identity");
  auto id = std::make_shared<Identity>();
  Identity& x = *id;
  // The braced list is evaluated completely, left to right, before the loop body runs. If
  // "nickname" and "uuid" are both bad, both are read, but only the nickname's error is returned.
  for (vesk::Status st : {
           ReadString(j, "nickname", x.Nickname),
           ReadString(j, "default_avatar", x.DefaultAvatar),
           ReadEach(j, "avatars",
                    [&](const Json& e) -> vesk::Status {
                      auto a = AvatarFromJson(e);
                      if (!a) return Fail(a.error());
                      x.Avatars.push_back(std::move(*a));
                      return {};
                    }),
           ReadKeyPair(j, "id_kp", x.RootKp),
           ReadString(j, "status", x.Status),
           ReadObjectWith(j, "peers", [&](const Json& o) { return PeerStorageFromJson(o, x.Peers); }),
           ReadEach(j, "hidden_peers",
                    [&](const Json& e) -> vesk::Status {
                      // The type is tested first because get<std::string>() throws on any other
                      // JSON type, and errors here travel as statuses.
                      if (!e.is_string()) return Fail("json: cannot unmarshal into field hidden_peers of type [][]uint8");
                      auto b = Base64Decode(e.get<std::string>());
                      if (!b) return Fail(b.error());
                      x.HiddenPeers.push_back(std::move(*b));
                      return {};
                    }),
           ReadPeerList(j, "faces", x.Personae),
           ReadKeyPair(j, "device", x.Device),
           ReadObjectWith(j, "known_servers",
                          [&](const Json& o) -> vesk::Status {
                            auto l = ServerListFromJson(o);
                            if (!l) return Fail(l.error());
                            x.KnownServers = std::move(*l);
                            return {};
                          }),
           ReadObjectWith(j, "message_servers",
                          [&](const Json& o) { return ServerStorageFromJson(o, x.MessageServers); }),
           ReadString(j, "default_db_password", x.DefaultDbPassword),
           ReadBool(j, "db_password_store", x.DbPasswordStore),
           ReadPeerList(j, "owned_devices", x.OwnedDevices),
           ReadEach(j, "static_mtk_server_paths",
                    [&](const Json& e) -> vesk::Status {
                      auto l = ServerListFromJson(e);
                      if (!l) return Fail(l.error());
                      x.StaticMtkServerPaths.push_back(std::move(*l));
                      return {};
                    }),
           ReadStrings(j, "dynamic_mtk_serve_rules", x.DynamicMtkServeRules),
           ReadInt(j, "invitation_timeout", x.InvitationTimeout),
           ReadString(j, "uuid", x.Uuid),
       })
    if (!st) return Fail(st.error());
  return id;
}

// A member of the configuration, defined here: saving needs the whole identity.
Status Config::SaveIdentity() {
  if (!me_) return Fail("no identity loaded");
  return me_->Save();
}

std::vector<RequestsJob> Identity::GetRequestJobs() {
  auto servers = MessageServers.LoadAllServers();
  // A server store that cannot be read gives an empty list, not an error; the caller cannot tell
  // it from having nothing to poll.
  if (!servers) return {};
  std::vector<RequestsJob> jobs;
  std::map<std::string, size_t> byUid;
  for (auto& s : *servers) {
    // jobs.size() is the index the job is about to get, and the uid must be read before s is moved
    // from. If two records share a uid, emplace keeps the first; the second job gets no keys and
    // is erased at the end.
    byUid.emplace(s.GetUid(), jobs.size());
    jobs.push_back(RequestsJob{std::move(s), {}});
  }
  // A server refuses a poll that names one key twice (a contact listing a
  // server twice would).
  std::vector<std::set<std::string>> named(jobs.size());
  auto add = [&](const std::string& uid, const KeyPair& kp) {
    // A uid with no server record is skipped. The set's insert reports whether the public key is
    // new for that server, so a contact listing one server twice adds a single key, while the same
    // key may still go to several servers.
    auto it = byUid.find(uid);
    if (it != byUid.end() && named[it->second].insert(kp.Public).second) jobs[it->second].LookupKeys.push_back(kp);
  };
  for (const auto& p : Peers.GetPeers()) {
    // A contact whose invitation is still pending is polled under its invitation key.
    const std::optional<KeyPair>& kp = p->MyLookupKp ? p->MyLookupKp : p->InvitationKp;
    if (!kp) continue;
    for (const auto& uid : p->MyPullServers) add(uid, *kp);
  }
  for (const auto& p : unlockedHiddenPeers_) {
    // There is no fallback to an invitation key here: an unlocked hidden contact without a lookup
    // key is not polled.
    if (!p->MyLookupKp) continue;
    for (const auto& uid : p->MyPullServers) add(uid, *p->MyLookupKp);
  }
  // This must come last, since byUid and named address jobs by position and erasing shifts those
  // positions.
  std::erase_if(jobs, [](const RequestsJob& j) { return j.LookupKeys.empty(); });
  return jobs;
}

vesk::Status Identity::SaveCheckJobs() {
  if (!RootKp) return Fail("identity not fully initialized: RootKp is nil");
  BackgroundJob b;
  // Only the public half of the root key goes into the job file, whereas the device and lookup
  // entries are whole key pairs. That is why the file is sealed like the identity itself.
  b.RootPublic = RootKp->Public;
  b.Device = Device;
  b.Jobs = GetRequestJobs();
  auto text = DumpJson(BackgroundJobToJson(b));
  if (!text) return Fail(text.error());
  WipedString json(std::move(*text));
  auto pass = MemPass();
  if (!pass) return Fail(pass.error());
  Bytes plain = ToBytes(json.str());
  auto value = SymEncrypt((*pass)->str(), plain);
  // The octet copy is wiped before the result is checked, so a failed encryption does not leave
  // the keys in memory either.
  Wipe(plain.data(), plain.size());
  if (!value) return Fail(value.error());
  (void)CreateFolder();
  return WriteFileAtomic(Folders(Folder()).Jobs(), *value, 0600);
}

}  // namespace vesk::client
