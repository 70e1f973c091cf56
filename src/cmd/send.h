// What `send` and `sendFile` share: posting the sealed request to the chosen
// server and reporting its answer.
#pragma once

#include "lib/client/internalusermessage.h"
#include "lib/client/peer.h"
#include "lib/client/server.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Posts body to srv's "/msg" (its Url: login and password are not sent),
// opens the answer and prints "Message received by server : <uuid_ack>" on
// standard error when it carries one. A failed post or an answer that does
// not open is printed on standard error and ends the run with status 1: the
// message was not delivered. The server's acknowledgement is recorded in the
// sender's stored copy of the message (`stored`, a row of `peer`'s
// databases); a failure to record it is printed on standard error but does
// not fail the run: the message was delivered.
void PostAndReport(const client::Server& srv, const Bytes& body, const client::Peer& peer,
                   const client::InternalUserMessage& stored);

}  // namespace vesk::cmd
