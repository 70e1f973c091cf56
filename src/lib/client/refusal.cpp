/*
 * Works out why a server refused a request and words it for the user. ClassifyRefusal turns an
 * HTTP answer into a ServerRefusal, taking the kind from the refusal header, else from the status,
 * and letting a large clock difference override both. KeyFetchRefusal builds one from an error
 * instead. RefusalSentence picks the text by kind, and RefusalError joins that text with the same
 * kind, which IsMendable can test later. Server text is stored raw and passes through ForTerminal
 * only when a sentence is built.
 */
#include "lib/client/refusal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "lib/util/sanitize.h"

namespace vesk::client {

namespace {

// The name and URL are joined as they stand; RefusalSentence passes the result through
// ForTerminal.
std::string label(const Server& srv) {
  return srv.Name.empty() ? fmt::format("server {}", srv.Url) : fmt::format("server {} ({})", srv.Name, srv.Url);
}

// The whole text must be a non-negative number: "120" gives 120, while "120s", "-5" and an empty
// text give nothing. A date also gives nothing, which lets ClassifyRefusal try it as an HTTP-date.
std::optional<int64_t> parseSeconds(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// The server's first line, at a sane length.
std::string firstLine(const Bytes& body) {
  constexpr size_t kMaxShown = 200;
  auto end = std::find(body.begin(), body.end(), '\n');
  // Without a newline, `end` is the end of the body, so the cap of 200 octets alone limits the
  // text. The carriage return of a CRLF line end is dropped afterwards.
  std::string text(body.begin(), body.begin() + std::min<ptrdiff_t>(end - body.begin(), kMaxShown));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Exact, case-sensitive match. An absent or unknown name gives nothing, so the caller falls back
// to the status.
std::optional<ErrorKind> namedKind(const std::string& name) {
  struct Named {
    const char* name;
    ErrorKind kind;
  };
  static constexpr std::array<Named, 6> kNames{{{"clock", ErrorKind::kClock},
                                                {"rate-limited", ErrorKind::kRateLimited},
                                                {"too-large", ErrorKind::kTooLarge},
                                                {"full", ErrorKind::kServerFull},
                                                {"replayed", ErrorKind::kReplayed},
                                                {"refused", ErrorKind::kRefused}}};
  for (const auto& n : kNames)
    if (name == n.name) return n.kind;
  return std::nullopt;
}

ErrorKind kindOfStatus(long status) {
  switch (status) {
    case 429:
      return ErrorKind::kRateLimited;
    case 413:
      return ErrorKind::kTooLarge;
    case 503:
    case 507:
      return ErrorKind::kServerFull;
    default:
      return ErrorKind::kRefused;
  }
}

// " (the server's words)" or nothing.
std::string inWords(const ServerRefusal& r) {
  return r.serverText.empty() ? "" : " (" + ForTerminal(r.serverText) + ")";
}

// A wait of 0, as from a retry date already past, reads "try again later" rather than "in 0 s".
std::string tryAgain(const ServerRefusal& r) {
  return r.retryAfter && *r.retryAfter > 0 ? "try again in " + SpokenDuration(*r.retryAfter) : "try again later";
}

}  // namespace

bool Mendable(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnreachable:
    case ErrorKind::kClock:
    case ErrorKind::kRateLimited:
    case ErrorKind::kServerFull:
    case ErrorKind::kReplayed:
      return true;
    // Kinds not listed count as not mendable, so a new ErrorKind must be added above before a
    // later run may retry it.
    default:
      return false;
  }
}

bool IsMendable(const Error& e) { return Mendable(e.kind()); }

// Shows at most the two largest units and cuts off the rest: 93784 s is 1 d 2 h 3 min 4 s and
// gives "1 d 2 h". A zero second unit is left out, so 3605 s gives "1 h". The sign is dropped; the
// caller says ahead or behind.
std::string SpokenDuration(int64_t seconds) {
  seconds = std::llabs(seconds);
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  if (d > 0) return h ? fmt::format("{} d {} h", d, h) : fmt::format("{} d", d);
  if (h > 0) return m ? fmt::format("{} h {} min", h, m) : fmt::format("{} h", h);
  if (m > 0) return s ? fmt::format("{} min {} s", m, s) : fmt::format("{} min", m);
  return fmt::format("{} s", s);
}

std::optional<int64_t> ParseHttpDate(const std::string& text) {
  // IMF-fixdate, the form servers send: "Wed, 16 Dec 2026 01:30:12 GMT".
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wday[4] = {0}, mon[4] = {0}, zone[4] = {0};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  // %n stores how many characters were read and does not count towards the 8 fields. Comparing it
  // with the text size rejects anything after the zone.
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %3s%n", wday, &day, mon, &year, &hh, &mm, &ss, zone, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || std::string(zone) != "GMT")
    return std::nullopt;
  auto month = std::find_if(kMonths.begin(), kMonths.end(), [&](const char* m) { return std::string(m) == mon; });
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (month == kMonths.end() || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  // tm_mon counts from 0, as the index into kMonths does: "Dec" is 11.
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm takes the fields as UTC, so the local time zone does not shift the result.
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<int64_t> ClockAheadBy(const HttpAnswerHeaders& headers, int64_t now) {
  auto theirs = ParseHttpDate(headers.date);
  if (!theirs) return std::nullopt;
  return now - *theirs;
}

ServerRefusal ClassifyRefusal(const HttpAnswer& answer, int64_t now, int64_t allowance) {
  ServerRefusal r;
  r.status = answer.status;
  r.serverText = firstLine(answer.body);
  r.clockAheadBy = ClockAheadBy(answer.headers, now);
  if (auto secs = parseSeconds(answer.headers.retryAfter)) {
    r.retryAfter = *secs;
  } else if (auto at = ParseHttpDate(answer.headers.retryAfter)) {
    // A retry date is on the server's clock, so our time is first converted to it. With now 1000
    // and a Date of 900, we are 100 ahead; a retry at 960 is then 60 seconds away, not already
    // past. Without a Date the clocks are taken as equal.
    r.retryAfter = std::max<int64_t>(0, *at - (now - r.clockAheadBy.value_or(0)));
  }
  r.kind = namedKind(answer.headers.refusal).value_or(kindOfStatus(answer.status));
  // Must come after the kind is set, as it overrides it. With an allowance of 300, a 429 answer
  // whose clock differs by 301 becomes kClock, while a difference of exactly 300 stays
  // kRateLimited.
  if (r.clockAheadBy && std::llabs(*r.clockAheadBy) > allowance) r.kind = ErrorKind::kClock;
  // The cause keeps kind kRefused whatever r.kind says; callers branch on r.kind, which
  // RefusalError passes on.
  r.cause = Error(ErrorKind::kRefused,
                  "server answered " + std::to_string(answer.status) + (r.serverText.empty() ? "" : ": " + r.serverText));
  return r;
}

ServerRefusal KeyFetchRefusal(const Error& cause) {
  ServerRefusal r;
  r.kind = cause.is(ErrorKind::kUnreachable) ? ErrorKind::kUnreachable : ErrorKind::kDamaged;
  r.cause = cause;
  return r;
}

std::string RefusalSentence(const Server& srv, const ServerRefusal& r) {
  const std::string who = ForTerminal(label(srv));
  switch (r.kind) {
    case ErrorKind::kUnreachable:
      return fmt::format("{} cannot be reached ({}): check your connection and that the server runs", who,
                         ForTerminal(r.cause.text()));
    case ErrorKind::kClock:
      // A difference of -7500 gives "2 h 5 min behind". Without a measured difference, or with 0,
      // the server named the clock itself, and the sentence below carries its words instead of a
      // number.
      if (r.clockAheadBy && *r.clockAheadBy != 0)
        return fmt::format("your clock is {} {} {}: set it right and run vesk again", SpokenDuration(*r.clockAheadBy),
                           *r.clockAheadBy > 0 ? "ahead of" : "behind", who);
      return fmt::format("your clock and the clock of {} are too far apart{}: set yours right and run vesk again", who,
                         inWords(r));
    case ErrorKind::kRateLimited:
      return fmt::format("{} asks us to slow down{}: {}", who, inWords(r), tryAgain(r));
    case ErrorKind::kTooLarge:
      return fmt::format("{} refuses a request this large{}: send less at once", who, inWords(r));
    case ErrorKind::kServerFull:
      return fmt::format("{} has no room or is busy now{}: {}", who, inWords(r), tryAgain(r));
    case ErrorKind::kReplayed:
      return fmt::format("{} has seen this very request before{}: run the command again to send it anew", who,
                         inWords(r));
    case ErrorKind::kRefused:
      return fmt::format("{} refused the request (status {}{})", who, r.status,
                         r.serverText.empty() ? "" : ": " + ForTerminal(r.serverText));
    case ErrorKind::kDamaged:
      return fmt::format("the answer of {} does not open ({}): try again; if it keeps failing, check the server's "
                         "key with vesk server add",
                         who, ForTerminal(r.cause.text()));
    case ErrorKind::kKeyMismatch:
      // The name and URL go in raw here, not through `who`, so ForTerminal wraps the whole
      // sentence.
      return ForTerminal(r.cause.text() + ". Nothing is sent to it or taken from it. To see its new key, and take it if "
                         "you trust the change, run: vesk server add " + srv.Name + " " + srv.Url);
    case ErrorKind::kUnsealable:
      return fmt::format("cannot seal a request for {}: {}", who, ForTerminal(r.cause.text()));
    // Any other ErrorKind leaves the switch and gets the plain form below: the server, then the
    // cause.
    default:
      break;
  }
  return who + ": " + ForTerminal(r.cause.text());
}

Error RefusalError(const Server& srv, const ServerRefusal& r) { return Error(r.kind, RefusalSentence(srv, r)); }

}  // namespace vesk::client
