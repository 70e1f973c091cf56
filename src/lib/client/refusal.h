// Why a message server did not serve a request, told apart so that a caller
// can keep what a later run may still post, and said to the user in one
// sentence with advice. The sentences are written here and nowhere else.
//
// A server names its refusal with an HTTP status, a line of text and, when it
// is vesk-server, a "Vesk-Refusal" header; its "Date" header gives its clock,
// from which a refusal caused by a clock too far off is recognised even when
// the server does not say so. Plain values and functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/client/server.h"
#include "lib/error.h"
#include "lib/http.h"

namespace vesk::client {

// A refusal's kind is one of: kUnreachable (no answer at all), kClock,
// kRateLimited, kTooLarge, kServerFull, kReplayed, kRefused (any other
// refusal, in the server's words), kDamaged (an answer that does not open or
// does not answer this request), kKeyMismatch (the server answers with a key
// other than the one on record), kUnsealable (no request could be sealed).
struct ServerRefusal {
  ErrorKind kind = ErrorKind::kRefused;
  long status = 0;                          // the HTTP status, when the server answered
  std::string serverText;                   // its words (outside input: sanitized when shown)
  std::optional<int64_t> retryAfter;        // seconds, when it said
  std::optional<int64_t> clockAheadBy;      // our clock minus the server's, when measured
  Error cause;                              // what failed underneath
};

// True for the kinds a later run can mend by posting again: unreachable,
// clock, rate-limited, server full, replayed.
bool Mendable(ErrorKind kind);

// The same for an Error made by RefusalError (or any error of those kinds).
bool IsMendable(const Error& e);

// "3 h 2 min", "12 min 5 s", "40 s": a duration as people say it.
std::string SpokenDuration(int64_t seconds);

// Seconds since the epoch of an HTTP-date ("Wed, 16 Dec 2026 01:30:12 GMT").
std::optional<int64_t> ParseHttpDate(const std::string& text);

// Our clock minus the server's, from its Date header and our clock `now`.
std::optional<int64_t> ClockAheadBy(const HttpAnswerHeaders& headers, int64_t now);

// What a non-2xx answer means. `now` is our clock when it arrived; a
// refusal whose Date lies more than `allowance` from it is put down to the
// clock, the likeliest cause, whatever the server called it.
ServerRefusal ClassifyRefusal(const HttpAnswer& answer, int64_t now, int64_t allowance);

// A failure to read the server's "/id" document as a refusal: no answer is
// kUnreachable, a document that does not read kDamaged.
ServerRefusal KeyFetchRefusal(const Error& cause);

// The one sentence (with its advice) for the user about server `srv`.
std::string RefusalSentence(const Server& srv, const ServerRefusal& refusal);

// The refusal as an Error: its sentence, and the ErrorKind a caller branches on.
Error RefusalError(const Server& srv, const ServerRefusal& refusal);

}  // namespace vesk::client
