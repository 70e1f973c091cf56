// The start shared by the contact commands: the contacts that the in-memory
// password opens, sorted by name. A missing password or a store error is
// printed on standard error and ends the run with status 1.
#pragma once

#include <cstdio>
#include <cstdlib>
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

}  // namespace vesk::cmd
