/*
 * Converts between instants, held as Unix seconds plus nanoseconds and a zone offset, and RFC 3339
 * text. Formatting adds the offset and splits the result into days and seconds of the day; parsing
 * checks each field, counts the days and subtracts the offset again. Both directions share the
 * day-number arithmetic below, so neither depends on the C library's calendar; only the local
 * offset comes from there.
 */
#include "lib/util/time.h"

#include <time.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace vesk {

namespace {
// Howard Hinnant's civil-date algorithms, valid for proleptic Gregorian dates.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and shifts no later
  // month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; (153 * month + 2) / 5 is the number of days
  // before that month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 moves day 0 to 1970-01-01. For 2000-03-01 the era
  // is 5 and doe is 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: 11017 gives era 5, day 0 of it, hence 2000-03-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Asks for the offset in force at that instant, not today's, so daylight saving is respected. If
// the conversion fails, the time is treated as UTC.
int32_t LocalOffset(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds down where plain division rounds towards zero: FloorDiv(-1, 86400) is -1, not 0, which
// keeps remainders non-negative before 1970.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  // One nanosecond before the epoch becomes second -1 with nsec 999999999, so nsec stays in its
  // range.
  return FromUnix(FloorDiv(ns, 1000000000LL), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000LL) * 1000000000LL));
}

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.unix = sec;
  t.nsec = nsec;
  t.offset = LocalOffset(sec);
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  int64_t local = t.unix + t.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
  if (t.nsec) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then ".005". As
    // nsec is not zero here, a digit is left after trimming.
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int32_t off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least one for the zone; the length test comes
  // first because the fixed positions are indexed directly.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  // The month must be checked before it indexes kDays. A leap second written as :60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  // A day past the month's end would silently become a date in the next month.
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated, not rounded;
      // shorter ones are scaled up below, ".5" to 500000000.
      if (digits < 9) { frac = frac * 10 + (s[pos] - '0'); ++digits; }
      ++pos;
    }
    if (pos == start) return bad();
    while (digits < 9) { frac *= 10; ++digits; }
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: "-01:30" is -5400.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local time, so the offset is taken off: 02:00:00+02:00 on 1970-01-01 is 7200 -
  // 7200 = 0.
  t.unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// Not through time(): the OpenPGP layer shifts that one (pgp/clock.h).
int64_t UnixNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

int64_t UnixNanoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vesk
