// What `send` and `sendFile` share: posting the sealed request to the chosen
// server and reporting its answer.
#pragma once

#include "lib/client/server.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Posts body to srv's "/msg" (its Url: login and password are not sent),
// opens the answer and prints "Message received by server : <uuid_ack>" on
// standard error when it carries one. A failed post or an answer that does
// not open is printed on standard error and ends the run with status 1: the
// message was not delivered.
void PostAndReport(const client::Server& srv, const Bytes& body);

}  // namespace vesk::cmd
