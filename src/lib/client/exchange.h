// The one road to a message server: seal a request for it, post it, and
// either open and check its answer or say why it was not served
// (client/refusal.h). Every request this client sends goes this way.
// Safe on several threads at once for distinct server records.
#pragma once

#include <cstdint>
#include <expected>

#include "lib/client/refusal.h"
#include "lib/client/server.h"
#include "messages.pb.h"

namespace vesk::client {

struct Exchanged {
  vesklib::FromServerMessage answer;
};

using ExchangeResult = std::expected<Exchanged, ServerRefusal>;

// Sends `request` to `server` with an overall time-out (seconds, 0 = none).
// A record without a key gets it from "/id" first, also when the exchange
// then fails; storing the record is the caller's choice.
// The answer must open with the server's key and, for a request that posts
// messages, be this request's answer: one that names the request it answers
// (docs/answer-tie.md) must name this one, and one that names none must be
// signed within the clock allowance of now. Its uuid_ack is whatever the
// server gave, possibly empty.
// A caller that sealed `request` for this server already may pass the
// octets (`sealed`, non-empty) to save sealing it again.
ExchangeResult Exchange(Server& server, const vesklib::ToServerMessage& request, int64_t timeoutSeconds,
                        const Bytes& sealed = {});

// The same for a request that posts no messages and that the caller sealed
// already (the invitation steps build theirs so).
ExchangeResult ExchangeSealed(Server& server, const Bytes& sealed, int64_t timeoutSeconds);

}  // namespace vesk::client
