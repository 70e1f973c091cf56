// Server arguments as people type them: a URL for `server add`, and for the
// invitation commands a registered server's name, uid or URL. Each either
// gives what the stores use or an error text that says how to write it.
#pragma once

#include <string>
#include <vector>

#include "lib/client/identity.h"
#include "lib/error.h"

namespace vesk::cmd {

// A server URL with its scheme (http:// or https://) and a host, any
// trailing "/" removed (the requests append "/id" and "/msg" themselves).
Result<std::string> ServerUrl(const std::string& text);

// The server uids that a list of names, uids or URLs stands for, in order.
// A name or URL of a registered server gives its uid. Anything else, the URL
// of a server not registered included (it would be neither polled nor put on
// a contact card), is refused, and the error lists the registered servers.
Result<std::vector<std::string>> ResolveServers(client::Identity& me, const std::vector<std::string>& pieces);

// After a handshake step that named none of our servers: the contact will
// have nowhere to send us messages. Says so on standard error, with the
// command that does the step again with a server (`again`).
void WarnNoServer(const std::string& contact, const std::string& again);

// The advice shown when `contact` has no server to send to.
std::string NoServerHint(const std::string& contact);

}  // namespace vesk::cmd
