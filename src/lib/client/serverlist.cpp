/*
 * Filters, searches, extends and converts a list of shared server records. Filtering and lookups
 * hand out the same Server objects, so a change made through one holder shows in the others.
 * Entries may be null, because a JSON null is read as one, so a successful lookup by index can
 * still yield a null pointer.
 */
#include "lib/client/serverlist.h"

#include "lib/client/recordjson.h"

namespace vesk::client {

namespace {
constexpr const char* kOutOfRange = "requested server out of range of defined message servers";
}

Result<ServerList> ServerList::FilterByIdxs(const std::vector<int64_t>& indexes) const {
  for (int64_t i : indexes)
    if (i < 0 || i >= static_cast<int64_t>(Servers.size())) return Fail(kOutOfRange);
  ServerList out;
  out.Name = Name;
  // An index given twice adds the same record twice: {1, 1} yields two pointers to one Server.
  for (int64_t i : indexes) out.Servers.push_back(Servers[static_cast<size_t>(i)]);
  return out;
}

Result<std::shared_ptr<Server>> ServerList::GetServerByIdx(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(Servers.size())) return Fail(kOutOfRange);
  return Servers[static_cast<size_t>(index)];
}

// An empty `publicKey` matches the first record that has no key yet.
std::shared_ptr<Server> ServerList::GetServerByPubkey(std::string_view publicKey) const {
  for (const auto& s : Servers)
    if (s && s->PublicKey == publicKey) return s;
  return nullptr;
}

Status ServerList::AddUrls(const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    auto s = CreateServerFromUrl(url);
    if (!s) return Fail(s.error());
    Servers.push_back(std::make_shared<Server>(std::move(*s)));
  }
  return {};
}

OrderedJson ServerListToJson(const ServerList& l) {
  OrderedJson j = OrderedJson::object();
  PutString(j, "name", l.Name);
  if (!l.Servers.empty()) {
    OrderedJson arr = OrderedJson::array();
    // A null entry is written as JSON null rather than skipped, which keeps the indexes of the
    // servers after it.
    for (const auto& s : l.Servers) arr.push_back(s ? ServerToJson(*s) : OrderedJson());
    j["servers"] = std::move(arr);
  }
  return j;
}

Result<ServerList> ServerListFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into ServerList");
  ServerList l;
  if (auto st = ReadString(j, "name", l.Name); !st) return Fail(st.error());
  auto arr = ReadArray(j, "servers");
  if (!arr) return Fail(arr.error());
  // An absent array leaves the list empty, matching the writer, which omits it then.
  if (*arr) {
    for (const auto& e : **arr) {
      if (e.is_null()) {
        l.Servers.push_back(nullptr);
        continue;
      }
      auto s = ServerFromJson(e);
      if (!s) return Fail(s.error());
      l.Servers.push_back(std::make_shared<Server>(std::move(*s)));
    }
  }
  return l;
}

}  // namespace vesk::client
