/*
 * Searches a plain list of peers from front to back through one shared helper that passes over
 * null entries, and converts the list to and from a JSON array in which such entries keep their
 * places.
 */
#include "lib/client/peerlist.h"

namespace vesk::client {

namespace {
template <typename Pred>
PeerPtr FirstOf(const std::vector<PeerPtr>& peers, Pred pred) {
  for (const auto& p : peers)
    if (p && pred(*p)) return p;
  return nullptr;
}
}  // namespace

PeerPtr PeerList::GetFromPublicKey(std::string_view key) const {
  // An empty key matches the first peer whose invitation is still pending, since ContactPublicKey
  // stays empty until then.
  return FirstOf(Peers, [&](const Peer& p) { return p.ContactPublicKey == key; });
}
PeerPtr PeerList::GetFromInvitationId(std::string_view id) const {
  return FirstOf(Peers, [&](const Peer& p) { return p.InvitationId == id; });
}
PeerPtr PeerList::GetFromMyLookupKey(std::string_view key) const {
  return FirstOf(Peers, [&](const Peer& p) { return p.MyLookupKp && p.MyLookupKp->Public == key; });
}
PeerPtr PeerList::GetFromName(std::string_view name) const {
  return FirstOf(Peers, [&](const Peer& p) { return p.Name == name; });
}

OrderedJson PeerListToJson(const PeerList& l) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& p : l.Peers) arr.push_back(p ? PeerToJson(*p) : OrderedJson());
  return arr;
}

Result<PeerList> PeerListFromJson(const Json& j) {
  if (!j.is_array()) return Fail("json: cannot unmarshal non-array into PeerList");
  PeerList l;
  for (const auto& e : j) {
    if (e.is_null()) {
      l.Peers.push_back(nullptr);
      continue;
    }
    auto p = PeerFromJson(e);
    // One bad record fails the whole list; the peers decoded before it are dropped.
    if (!p) return Fail(p.error());
    l.Peers.push_back(std::make_shared<Peer>(std::move(*p)));
  }
  return l;
}

}  // namespace vesk::client
