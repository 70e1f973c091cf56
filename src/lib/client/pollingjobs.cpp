/*
 * Converts polling jobs to and from JSON. A background job nests requests jobs, so its writer and
 * reader call the requests-job pair once per array element, and those pass servers and key pairs
 * on to the record helpers. Both readers fill a local value and return at the first error, so a
 * caller gets a complete job or none.
 */
#include "lib/client/pollingjobs.h"

#include "lib/client/recordjson.h"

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
  // The result has two layers: the outer one reports a read error, the inner one whether there is
  // an object at all. Without one, Server stays unset and that is no error.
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
      // One bad element fails the whole background job, so the list is never silently shortened.
      if (!job) return Fail(job.error());
      out.Jobs.push_back(std::move(*job));
    }
  }
  return out;
}

}  // namespace vesk::client
