// The front end's request for a server's identity document (GET <url>/id),
// with the texts the commands show when it fails.
#pragma once

#include <map>
#include <string>

#include "lib/error.h"

namespace vesk::cmd {

// The document at url + "/id", every value a text ("publicKey" among them),
// fetched by HttpGetId. No answer at all gives the red "Server is
// unreacheable !" text (kind kUnreachable); a body that is not a JSON object
// of texts the red "Invalid response" text (kind kDamaged); a body that broke
// off after the answer began "GetId: read body: <cause>". The HTTP status is
// not looked at. No time-out of its own.
Result<std::map<std::string, std::string>> GetId(const std::string& url);

}  // namespace vesk::cmd
