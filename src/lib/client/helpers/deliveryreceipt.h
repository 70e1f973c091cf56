// Delivery receipts: how a poll tells a server which of its answers reached
// this client's disk. A server that understands them keeps what it hands out
// until a later poll names the answer, and hands the rest out again, so an
// answer lost on the way (dropped connection, crash, full disk) costs a
// repeat, never a message; repeats are dropped at consumption. Servers that
// do not know the field ignore it. One small file per identity and server.
#pragma once

#include <string>

#include "lib/client/context.h"
#include "lib/client/server.h"
#include "lib/error.h"
#include "messages.pb.h"

namespace vesk::client::helpers {

// Puts the receipt (the last stored answer's token, and a fresh nonce) on a poll.
void AttachDeliveryReceipt(const Folders& folders, const Server& server, vesklib::ToServerMessage& request);

// Records the answer's token once the answer is on disk (no-op without one).
Status KeepDeliveryReceipt(const Folders& folders, const Server& server,
                           const vesklib::FromServerMessage& answer);

}  // namespace vesk::client::helpers
