// Points in time that keep a client's precision and offset, and never overflow.
//
// Clients write RFC 3339, whose years run from 0000 to 9999. The database counts years from 4713 BC to 294276 AD and
// has no year 0, so the SQL text counts the years before 1 back as BC and gives the later ones as many digits as
// they need. Every time that either side writes reads back.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlivox {

using namespace std::chrono_literals;

using Duration = std::chrono::microseconds;

// Compares by instant; the offset only decides how the time is written.
class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z, which stands for "not set".
  Time() = default;

  static Time now();

  // Saturates some 30,000 years either side of 1970.
  static Time fromUnix(int64_t seconds, int32_t nanoseconds = 0);

  // Strict RFC 3339. Digits beyond nanoseconds are dropped.
  static std::optional<Time> parse(std::string_view text);

  // RFC 3339 in the time's own offset ("Z" for none), without trailing zeros in the fraction. A year past 9999, which
  // only an offset or the database can bring about, has five digits.
  std::string format() const;
  void formatTo(std::string& out) const;  // appends the same text

  // A timestamp with time zone as the database reads it: RFC 3339 in UTC, with "BC" after a year before 1, so
  // "0001-03-01T00:00:00Z BC" for March of year 0. The two ends at which the type saturates are -infinity
  // and infinity.
  std::string formatSQL() const;

  // What the database writes with DateStyle ISO, such as "10000-01-01 04:00:00.5+00" or "0001-03-01 00:00:00+00 BC",
  // and what `formatSQL` writes.
  static std::optional<Time> parseSQL(std::string_view text);

  int64_t unixSeconds() const { return seconds_; }
  int64_t unixMilliseconds() const { return seconds_ * 1000 + nanoseconds_ / 1'000'000; }
  int32_t nanoseconds() const { return nanoseconds_; }
  bool isZero() const { return *this == Time(); }

  Time utc() const { return fromUnix(seconds_, nanoseconds_); }

  // Cut to the microseconds that the database keeps.
  Time truncated() const;

  Time operator+(Duration duration) const;
  Time operator-(Duration duration) const { return *this + -duration; }
  Duration operator-(const Time& earlier) const;

  bool operator==(const Time& other) const { return (*this <=> other) == 0; }
  std::strong_ordering operator<=>(const Time& other) const;

 private:
  int64_t seconds_ = -62'135'596'800;
  int32_t nanoseconds_ = 0;
  int32_t offset_seconds_ = 0;
};

// Whether the day is one of the proleptic Gregorian calendar, whose year 0 is 1 BC.
bool validDate(int64_t year, int month, int day);

}  // namespace parlivox
