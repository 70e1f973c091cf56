#include "lib/client/pollingjobs.h"

#include <map>

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/mempass.h"
#include "lib/client/recordjson.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"

namespace vesk::client {

OrderedJson RequestsJobToJson(const RequestsJob& j) {
  OrderedJson o = OrderedJson::object();
  if (j.Server) o["server"] = ServerToJson(*j.Server);
  if (!j.LookupKeys.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& kp : j.LookupKeys) arr.push_back(KeyPairToJson(kp));
    o["lookup_keys"] = std::move(arr);
  }
  return o;
}

Result<RequestsJob> RequestsJobFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into RequestsJob");
  RequestsJob out;
  auto server = ReadObject(j, "server");
  if (!server) return Fail(server.error());
  if (*server) {
    auto s = ServerFromJson(**server);
    if (!s) return Fail(s.error());
    out.Server = std::move(*s);
  }
  auto keys = ReadArray(j, "lookup_keys");
  if (!keys) return Fail(keys.error());
  if (*keys) {
    for (const auto& e : **keys) {
      auto kp = KeyPairFromJson(e);
      if (!kp) return Fail(kp.error());
      out.LookupKeys.push_back(std::move(*kp));
    }
  }
  return out;
}

OrderedJson BackgroundJobToJson(const BackgroundJob& b) {
  OrderedJson o = OrderedJson::object();
  PutString(o, "root_public", b.RootPublic);
  PutKeyPair(o, "device", b.Device);
  if (!b.Jobs.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& job : b.Jobs) arr.push_back(RequestsJobToJson(job));
    o["jobs"] = std::move(arr);
  }
  return o;
}

Result<BackgroundJob> BackgroundJobFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into BackgroundJob");
  BackgroundJob out;
  if (auto st = ReadString(j, "root_public", out.RootPublic); !st) return Fail(st.error());
  if (auto st = ReadKeyPair(j, "device", out.Device); !st) return Fail(st.error());
  auto jobs = ReadArray(j, "jobs");
  if (!jobs) return Fail(jobs.error());
  if (*jobs) {
    for (const auto& e : **jobs) {
      auto job = RequestsJobFromJson(e);
      if (!job) return Fail(job.error());
      out.Jobs.push_back(std::move(*job));
    }
  }
  return out;
}

std::vector<RequestsJob> Identity::GetRequestJobs() {
  auto servers = MessageServers.LoadAllServers();
  if (!servers) return {};
  std::vector<RequestsJob> jobs;
  std::map<std::string, size_t> byUid;
  for (auto& s : *servers) {
    byUid.emplace(s.GetUid(), jobs.size());
    jobs.push_back(RequestsJob{std::move(s), {}});
  }
  auto add = [&](const std::string& uid, const KeyPair& kp) {
    auto it = byUid.find(uid);
    if (it != byUid.end()) jobs[it->second].LookupKeys.push_back(kp);
  };
  for (const auto& p : Peers.GetPeers()) {
    // A contact whose invitation is still pending is polled under its invitation key.
    const std::optional<KeyPair>& kp = p->MyLookupKp ? p->MyLookupKp : p->InvitationKp;
    if (!kp) continue;
    for (const auto& uid : p->MyPullServers) add(uid, *kp);
  }
  for (const auto& p : unlockedHiddenPeers_) {
    if (!p->MyLookupKp) continue;
    for (const auto& uid : p->MyPullServers) add(uid, *p->MyLookupKp);
  }
  std::erase_if(jobs, [](const RequestsJob& j) { return j.LookupKeys.empty(); });
  return jobs;
}

vesk::Status Identity::SaveCheckJobs() {
  if (!RootKp) return Fail("identity not fully initialized: RootKp is nil");
  BackgroundJob b;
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
  Wipe(plain.data(), plain.size());
  if (!value) return Fail(value.error());
  (void)CreateFolder();
  return WriteFileAtomic(JoinPath(JoinPath(GetConfig().StoragePath, Uuid), ".jobs"), *value, 0600);
}

}  // namespace vesk::client
