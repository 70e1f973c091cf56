// The front end's own request to a message server: GET <url>/id, the server's
// identity document. Ends the run itself when the server cannot be reached or
// does not answer like a message server.
#pragma once

#include <map>
#include <string>

#include "lib/error.h"

namespace vesk::cmd {

// The document at url + "/id", every value a text ("publicKey" among them).
// No answer at all ends the run with the red "Server is unreacheable !" line;
// a body that is not a JSON object of texts with the red "Invalid response"
// line. A body that fails to arrive after the answer began is returned as an
// error. The HTTP status is not looked at. No time-out of its own.
Result<std::map<std::string, std::string>> GetId(const std::string& url);

}  // namespace vesk::cmd
