// Wall-clock instants as JSON records write them: RFC 3339 with up to nine
// fractional digits (trailing zeros dropped) and the zone offset kept, "Z" for UTC.
// The zero value is 0001-01-01T00:00:00Z. Values are plain data; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace vesk {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix = kZeroUnix;  // seconds since the epoch
  int32_t nsec = 0;          // 0..999999999
  int32_t offset = 0;        // zone offset in seconds east of UTC, used when formatting

  // Now, carrying the local zone offset.
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);  // local offset
  bool IsZero() const { return unix == kZeroUnix && nsec == 0; }
  bool operator==(const Time& o) const { return unix == o.unix && nsec == o.nsec; }
  bool operator<(const Time& o) const { return unix < o.unix || (unix == o.unix && nsec < o.nsec); }
  Time Add(int64_t seconds) const { Time t = *this; t.unix += seconds; return t; }
};

std::string FormatRFC3339Nano(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

// Seconds since the epoch, now.
int64_t UnixNow();
// Nanoseconds since the epoch, now.
int64_t UnixNanoNow();

}  // namespace vesk
