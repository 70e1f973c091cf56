// What a server's refusal means to the client, and the one sentence a user
// reads for it.
#include "lib/client/refusal.h"

#include <gtest/gtest.h>

namespace vesk::client {
namespace {

// Checks how a server's answer is sorted into a kind of refusal and worded for the user. An
// answer's status, body and headers go through ClassifyRefusal, and the resulting refusal feeds
// both the sentence and the error, which must agree on whether the user can mend it. The current
// time and the allowed clock difference are passed in as fixed numbers, so the results do not
// depend on the machine's clock. The date parser and the spoken durations that the sentences rely
// on are tested on their own at the end.
constexpr int64_t kNow = 1797384612;  // Wed, 16 Dec 2026 01:30:12 GMT
// Seconds by which the server's Date may differ before the clock is blamed. A Date of 01:31:00 is
// 48 s from kNow and changes nothing; one 3 h 2 min away is 10920 s off and does.
constexpr int64_t kWindow = 600;

// Without headers the answer has no Date, so a clock difference cannot be worked out. The headers
// are given in the order Date, Retry-After, refusal word.
HttpAnswer answer(long status, std::string body, HttpAnswerHeaders headers = {}) {
  return HttpAnswer{status, Bytes(body.begin(), body.end()), std::move(headers)};
}

// Both name and URL are set because the sentences quote them together.
Server home() {
  Server s;
  s.Name = "home";
  s.Url = "http://127.0.0.1:8080";
  return s;
}

TEST(Refusal, EachRefusalHasItsKindAndSentence) {
  struct Case {
    const char* what;
    HttpAnswer in;
    ErrorKind kind;
    // True where the user can wait, set the clock or run the command again; false where the same
    // request would be refused again, as with one that is too large.
    bool mendable;
    const char* sentence;
  };
  // The same instant as kNow, so cases using it show no clock difference.
  const std::string now = "Wed, 16 Dec 2026 01:30:12 GMT";
  // The refusal word refines the status: a 409 is a replay only if the header says so. A distant
  // Date outweighs a plain 400: 22:28:12 the evening before makes the client 3 h 2 min ahead. Only
  // the first line of the body is quoted, with control characters escaped. Retry-After "90"
  // becomes "1 min 30 s", and without it the advice is "later".
  const Case cases[] = {
      {"rate limited, by header and Retry-After", answer(429, "too many requests\n", {now, "90", "rate-limited"}),
       ErrorKind::kRateLimited, true,
       "server home (http://127.0.0.1:8080) asks us to slow down (too many requests): try again in 1 min 30 s"},
      {"rate limited, by status alone", answer(429, ""), ErrorKind::kRateLimited, true,
       "server home (http://127.0.0.1:8080) asks us to slow down: try again later"},
      {"too large", answer(413, "request body too large", {now, "", "too-large"}), ErrorKind::kTooLarge, false,
       "server home (http://127.0.0.1:8080) refuses a request this large (request body too large): send less at once"},
      {"disk full", answer(507, "disk full", {now, "60", "full"}), ErrorKind::kServerFull, true,
       "server home (http://127.0.0.1:8080) has no room or is busy now (disk full): try again in 1 min"},
      {"busy", answer(503, "server busy"), ErrorKind::kServerFull, true,
       "server home (http://127.0.0.1:8080) has no room or is busy now (server busy): try again later"},
      {"replayed", answer(409, "replayed request: refused", {now, "", "replayed"}), ErrorKind::kReplayed, true,
       "server home (http://127.0.0.1:8080) has seen this very request before (replayed request: refused): run the "
       "command again to send it anew"},
      {"a 409 that does not say replayed", answer(409, "invitation already answered"), ErrorKind::kRefused, false,
       "server home (http://127.0.0.1:8080) refused the request (status 409: invitation already answered)"},
      {"refused in its words, control octets escaped", answer(400, "bad \x1b[31mrequest\r\nsecond line"),
       ErrorKind::kRefused, false,
       "server home (http://127.0.0.1:8080) refused the request (status 400: bad \\x1b[31mrequest)"},
      {"clock, 3 h 2 min behind", answer(403, "clock: request dated", {"Wed, 16 Dec 2026 04:32:12 GMT", "", "clock"}),
       ErrorKind::kClock, true,
       "your clock is 3 h 2 min behind server home (http://127.0.0.1:8080): set it right and run vesk again"},
      {"clock, told by the Date alone", answer(400, "bad request", {"Tue, 15 Dec 2026 22:28:12 GMT", "", ""}),
       ErrorKind::kClock, true,
       "your clock is 3 h 2 min ahead of server home (http://127.0.0.1:8080): set it right and run vesk again"},
      {"clock named, no Date", answer(403, "clock: too far", {"", "", "clock"}), ErrorKind::kClock, true,
       "your clock and the clock of server home (http://127.0.0.1:8080) are too far apart (clock: too far): set "
       "yours right and run vesk again"},
      {"a Date within the window changes nothing", answer(500, "internal error: store", {"Wed, 16 Dec 2026 01:31:00 GMT", "", ""}),
       ErrorKind::kRefused, false,
       "server home (http://127.0.0.1:8080) refused the request (status 500: internal error: store)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerRefusal r = ClassifyRefusal(c.in, kNow, kWindow);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(Mendable(r.kind), c.mendable);
    EXPECT_EQ(RefusalSentence(home(), r), c.sentence);
    // The refusal is turned into a general error here, and callers that hold only this error must
    // still get the same answer.
    EXPECT_EQ(IsMendable(RefusalError(home(), r)), c.mendable);
  }
}

TEST(Refusal, SentencesOfFailuresWithoutAStatus) {
  struct Case {
    ErrorKind kind;
    const char* sentence;
  };
  const Case cases[] = {
      {ErrorKind::kUnreachable,
       "server home (http://127.0.0.1:8080) cannot be reached (Couldn't connect): check your connection and that the "
       "server runs"},
      {ErrorKind::kDamaged,
       "the answer of server home (http://127.0.0.1:8080) does not open (Couldn't connect): try again; if it keeps "
       "failing, check the server's key with vesk server add"},
      {ErrorKind::kUnsealable, "cannot seal a request for server home (http://127.0.0.1:8080): Couldn't connect"},
  };
  for (const Case& c : cases) {
    // Built by hand, since there was no HTTP answer to classify; the cause supplies the words that
    // a body would otherwise give.
    ServerRefusal r;
    r.kind = c.kind;
    r.cause = Error("Couldn't connect");
    EXPECT_EQ(RefusalSentence(home(), r), c.sentence);
  }
}

TEST(Refusal, HttpDatesAndDurations) {
  EXPECT_EQ(ParseHttpDate("Wed, 16 Dec 2026 01:30:12 GMT"), kNow);
  // Parsing is strict: the weekday, a known month and the zone GMT are required, and nothing may
  // follow. Failure is an empty optional, which cannot be confused with a real time.
  for (const char* bad : {"", "16 Dec 2026 01:30:12 GMT", "Wed, 16 Dec 2026 01:30:12 CET", "Wed, 16 Foo 2026 01:30:12 GMT",
                          "Wed, 16 Dec 2026 01:30:12 GMT trailing"})
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  // The sign is dropped, since the sentence itself says ahead or behind. Units that are zero are
  // left out: 10920 is 3 x 3600 + 2 x 60, so no seconds are spoken, and 90000 is one day of 86400
  // plus one hour. Zero itself still needs a text, "0 s".
  const std::pair<int64_t, const char*> spoken[] = {{0, "0 s"}, {40, "40 s"}, {-40, "40 s"}, {60, "1 min"},
                                                    {725, "12 min 5 s"}, {10920, "3 h 2 min"}, {3600, "1 h"},
                                                    {90000, "1 d 1 h"}};
  for (const auto& [secs, text] : spoken) EXPECT_EQ(SpokenDuration(secs), text);
}

}  // namespace
}  // namespace vesk::client
