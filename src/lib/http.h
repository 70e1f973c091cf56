// The client's two requests to a message server: GET <url>/id and POST
// <url>/msg. The path is appended to the URL as it is (a URL ending in "/"
// gives "//id"). Both may run on several threads at once; each call uses its
// own connection handle and shares nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

// GETs url + "/id" with no time-out and decodes the body as a JSON object
// whose members are all texts. The HTTP status is not examined: any status
// with a decodable body gives the map. Errors are the transport's or the
// JSON decoder's, unchanged.
Result<std::map<std::string, std::string>> HttpGetId(const std::string& url);

// POSTs msg to url + "/msg" (Content-Type application/octet-stream) with an
// overall time-out of timeoutSeconds (connect, send and read; 0 = none).
// A fully read body is the answer whatever the status. When reading the body
// fails, a 2xx answer gives the octets read so far and no error; any other
// status gives the read error.
// Transport failures of both are errors of kind kUnreachable.
Result<Bytes> HttpPostMessage(const std::string& url, const Bytes& msg, int64_t timeoutSeconds);

}  // namespace vesk
