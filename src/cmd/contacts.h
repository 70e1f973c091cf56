// The start shared by the contact commands: the contacts that the in-memory
// password opens, sorted by name. A missing password or a store error is
// printed on standard error and ends the run with status 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/client/config.h"
#include "lib/client/identity.h"

namespace vesk::cmd {

// A contact store that could not be read when the identity was opened ends
// the run: carrying on would look like an identity without contacts.
inline void RequireContactStore(const client::Identity& me) {
  if (me.PeerStoreStatus) return;
  fmt::print(stderr, "contact store {} cannot be read: {}\n", me.Peers.DbFile, me.PeerStoreStatus.error().text());
  std::exit(1);
}

inline std::vector<client::PeerPtr> LoadContacts(client::Identity& me) {
  RequireContactStore(me);
  auto pass = client::GetConfig().GetMemPass();
  if (!pass) {
    fmt::print(stderr, "{}\n", pass.error().text());
    std::exit(1);
  }
  auto peers = me.Peers.LoadPeers(*pass);
  Wipe(*pass);
  if (!peers) {
    fmt::print(stderr, "contact store {} cannot be read: {}\n", me.Peers.DbFile, peers.error().text());
    std::exit(1);
  }
  return std::move(*peers);
}

// The contact whose name is closest to typed (a letter or two off, case
// aside), for a "did you mean"; nullopt when none is that close.
std::optional<std::string> ClosestContactName(const client::Identity& me, std::string_view typed);

// Ends the run on a name no contact has: the error, and either the closest
// name or where the names are listed.
[[noreturn]] void ContactNotFound(const client::Identity& me, std::string_view typed);

}  // namespace vesk::cmd
