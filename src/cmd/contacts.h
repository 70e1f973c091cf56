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

inline std::vector<client::PeerPtr> LoadContacts(client::Identity& me) {
  auto pass = client::GetConfig().GetMemPass();
  if (!pass) {
    fmt::print(stderr, "{}\n", pass.error().text());
    std::exit(1);
  }
  auto peers = me.Peers.LoadPeers(*pass);
  Wipe(*pass);
  if (!peers) {
    fmt::print(stderr, "{}\n", peers.error().text());
    std::exit(1);
  }
  return std::move(*peers);
}

}  // namespace vesk::cmd
