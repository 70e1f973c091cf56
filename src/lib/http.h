// The client's two requests to a message server: GET <url>/id and POST
// <url>/msg. The path is appended to the URL as it is (a URL ending in "/"
// gives "//id"). Both may run on several threads at once; each call uses its
// own connection handle and shares nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk {

// GETs url + "/id" with no time-out and decodes the body as a JSON object
// whose members are all texts. The HTTP status is not examined: any status
// with a decodable body gives the map. Errors are the transport's or the
// JSON decoder's, unchanged; no answer at all has kind kUnreachable, a body
// that is not such an object kind kDamaged.
Result<std::map<std::string, std::string>> HttpGetId(const std::string& url);

// POSTs msg to url + "/msg" (Content-Type application/octet-stream) with an
// overall time-out of timeoutSeconds (connect, send and read; 0 = none).
// A fully read body is the answer whatever the status. When reading the body
// fails, a 2xx answer gives the octets read so far and no error; any other
// status gives the read error. No answer at all has kind kUnreachable.
Result<Bytes> HttpPostMessage(const std::string& url, const Bytes& msg, int64_t timeoutSeconds);

// The headers of an answer that say why and when: empty when not sent.
struct HttpAnswerHeaders {
  std::string date;        // the server's clock (HTTP-date)
  std::string retryAfter;  // seconds, or an HTTP-date
  std::string refusal;     // "Vesk-Refusal": the kind of a refusal
};

// What a server sent back to a POST: its HTTP status, the body and the
// headers above.
struct HttpAnswer {
  long status = 0;
  Bytes body;
  HttpAnswerHeaders headers;
};

// The headers of the server's answer to GET url + "/id" (whatever its body),
// for its Date; an error only when there was no answer (kUnreachable) or no handle.
Result<HttpAnswerHeaders> HttpIdHeaders(const std::string& url);

// As HttpPostMessage, keeping the status and headers beside the body.
Result<HttpAnswer> HttpPostForAnswer(const std::string& url, const Bytes& msg, int64_t timeoutSeconds);

// Told, on the thread that makes a request, how many octets of its body were
// sent and of the answer received so far, many times a second.
using TransferObserver = std::function<void(uint64_t sent, uint64_t received)>;
// Sets this thread's observer (empty: none); returns the one it replaces.
TransferObserver ObserveTransfers(TransferObserver f);

// For a process that is ending: from now on, requests whose answer has not
// begun to arrive fail at once (kind kUnreachable, within about a second for
// those already waiting), and new ones fail before they start. An answer
// already arriving is read to its end. Cannot be undone.
void AbandonWaitingRequests();

}  // namespace vesk
