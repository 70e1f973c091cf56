// Binding a contact's new lookup key to us at the servers where we receive
// from it, before the exchange file that carries the key leaves our hands.
#pragma once

#include "lib/client/identity.h"

namespace vesk::cmd {

// One proven poll of the contact's lookup key (or of its temporary
// invitation key while it has none) at each of its pull servers: from then
// on only we collect under that key there (docs/lookup-proof.md). What such a
// poll brings goes to the inbox for the next run. A server that cannot be
// reached gets one line on standard error; nothing fails.
void ClaimContactKey(client::Identity& id, const client::PeerPtr& peer);

}  // namespace vesk::cmd
