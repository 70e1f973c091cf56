// PeerList: a plain list of peers with first-match lookups in list order.
// Comparisons are byte for byte. Plain data without a lock.
#pragma once

#include <string_view>
#include <vector>

#include "lib/client/peer.h"

namespace vesk::client {

struct PeerList {
  std::vector<PeerPtr> Peers;

  PeerPtr GetFromPublicKey(std::string_view key) const;      // ContactPublicKey
  PeerPtr GetFromInvitationId(std::string_view id) const;    // InvitationId
  PeerPtr GetFromMyLookupKey(std::string_view key) const;    // public half of MyLookupKp
  PeerPtr GetFromName(std::string_view name) const;          // Name
};

// A JSON array of peer records; an empty list is the empty array.
OrderedJson PeerListToJson(const PeerList& l);
Result<PeerList> PeerListFromJson(const Json& j);

}  // namespace vesk::client
