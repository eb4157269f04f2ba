/*
 * Parses, writes and computes with points in time, held as seconds and nanoseconds since 1970 plus
 * the offset to write them in. Parsing runs a Scanner over the text from left to right, gathers a
 * Date and a Clock, checks the scan and the calendar day once at the end, and turns the local
 * reading into UTC seconds. Writing goes the other way, from seconds to days to a date. `fromUnix`
 * clamps far-off results, and the clamped ends double as the database's infinities.
 */
#include "foundation/time.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <tuple>

namespace parlivox {
namespace {

namespace chrono = std::chrono;

// About 31,700 years. Later database years still scan, but `fromUnix` clamps them to this value,
// so they are written back as infinity.
constexpr int64_t kMaxSeconds = 1'000'000'000'000;
constexpr std::string_view kInfinity = "infinity";
constexpr std::string_view kNegativeInfinity = "-infinity";
constexpr std::string_view kBeforeChrist = "BC";
constexpr int32_t kNanosecondsPerSecond = 1'000'000'000;

// Takes a time apart from the left. After the first mismatch every step fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool finished() const { return good_ && rest_.empty(); }

  bool accept(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // `good_` can only go from true to false, which lets callers scan a whole layout and ask
  // `finished` once.
  void expect(char c) { good_ = accept(c) && good_; }

  // Exactly `digits` digits; further ones are left for the next step. Only the upper bound is
  // checked: a month of 00 passes here and is refused by `validDate`.
  int number(int digits, int maximum) {
    int value = 0;
    while (digits-- > 0) value = value * 10 + digit();
    if (value > maximum) good_ = false;
    return value;
  }

  // At least `fewest` digits and at most `most`.
  int longNumber(int fewest, int most, int maximum) {
    // "294276" with bounds 4 and 6 gives 2942 first, then 29427 and 294276. A seventh digit stays
    // unread, so the "-" expected next fails.
    int value = number(fewest, maximum);
    for (int extra = fewest; extra < most && atDigit(); ++extra) value = value * 10 + digit();
    if (value > maximum) good_ = false;
    return value;
  }

  int32_t fraction() {
    int32_t value = 0;
    int32_t unit = kNanosecondsPerSecond;
    // A bare "." fails, as one digit is required. For "5" the unit drops to 100,000,000 and the
    // value is 500,000,000; from the tenth digit on the unit is 0, which drops the excess without
    // rounding.
    do {
      unit /= 10;
      value += digit() * unit;
    } while (atDigit());
    return value;
  }

 private:
  bool atDigit() const { return !rest_.empty() && rest_[0] >= '0' && rest_[0] <= '9'; }

  int digit() {
    if (!atDigit()) {
      good_ = false;
      return 0;
    }
    const int value = rest_[0] - '0';
    rest_.remove_prefix(1);
    return value;
  }

  std::string_view rest_;
  bool good_ = true;
};

// RFC 3339 wants four digits. The database writes at least four, and at most six.
enum class Years { four_digits, sql };

constexpr int kMaxSQLYearDigits = 6;
constexpr int kMaxSQLYear = 294'276;

// A day of the proleptic Gregorian calendar. The standard library's years end at 32767, short of the database's and of
// the times at which `Time` saturates, so the calendar is reckoned here.
struct Date {
  int64_t year = 1970;  // astronomical: 0 is 1 BC
  int month = 1;
  int day = 1;

  bool ok() const { return validDate(year, month, day); }
};

// The calendar repeats every 400 years, which are 146097 days. Years are counted from March here, so that the leap day
// ends them; 719468 days lead from 0000-03-01 to 1970-01-01.
constexpr int64_t kDaysPerEra = 146'097;
constexpr int64_t kDaysBeforeEpoch = 719'468;

// January and February belong to the year before. 1970-01-01 falls in year 1969: era 4, year 369
// of it, day 306, so 584388 + 134685 + 92 - 3 + 306 - 719468 = 0.
int64_t daysSinceEpoch(const Date& date) {
  const int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1, leaving year 399 of that era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // (153 * m + 2) / 5 counts the days before month m from March: 0, 31 and 61 for March, April and
  // May.
  const int64_t day_of_year = (153 * (date.month > 2 ? date.month - 3 : date.month + 9) + 2) / 5 + date.day - 1;
  return era * kDaysPerEra + year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year - kDaysBeforeEpoch;
}

Date dateOf(int64_t days_since_epoch) {
  const int64_t days = days_since_epoch + kDaysBeforeEpoch;
  const int64_t era = (days >= 0 ? days : days - kDaysPerEra + 1) / kDaysPerEra;
  const int64_t day_of_era = days - era * kDaysPerEra;
  // Takes out the leap days before dividing by 365. An era's last day gives (146096 - 100 + 4 - 1)
  // / 365 = 399; without the last term it would be 400, a year too many.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  return {
      .year = era * 400 + year_of_era + (month <= 2 ? 1 : 0),
      .month = month,
      .day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1),
  };
}

Date scanDate(Scanner& in, Years years) {
  Date date{.year = years == Years::sql ? in.longNumber(4, kMaxSQLYearDigits, kMaxSQLYear) : in.number(4, 9999)};
  in.expect('-');
  date.month = in.number(2, 12);
  in.expect('-');
  date.day = in.number(2, 31);
  return date;
}

int32_t scanHoursAndMinutes(Scanner& in) {
  const int hours = in.number(2, 23);
  in.expect(':');
  return hours * 3600 + in.number(2, 59) * 60;
}

int32_t scanOffset(Scanner& in) {
  if (in.accept('Z')) return 0;
  if (in.accept('-')) return -scanHoursAndMinutes(in);
  in.expect('+');
  return scanHoursAndMinutes(in);
}

// "+00", "-03:30" or "+05:45:10": the database leaves out what is zero.
int32_t scanSQLOffset(Scanner& in) {
  const bool negative = in.accept('-');
  if (!negative) in.expect('+');
  int32_t offset = in.number(2, 23) * 3600;
  if (in.accept(':')) offset += in.number(2, 59) * 60;
  if (in.accept(':')) offset += in.number(2, 59);
  return negative ? -offset : offset;
}

constexpr int64_t kSecondsPerDay = 86'400;

int64_t secondsOf(const Date& date) {
  return daysSinceEpoch(date) * kSecondsPerDay;
}

// Every row of every answer has a time in it, and a formatting library showed in the profile.
void appendPadded(std::string& out, int64_t value, size_t width) {
  if (value < 0) out += '-';
  std::array<char, std::numeric_limits<int64_t>::digits10 + 1> digits{};
  const char* end = std::to_chars(digits.begin(), digits.end(), std::abs(value)).ptr;
  const auto count = static_cast<size_t>(end - digits.data());
  if (count < width) out.append(width - count, '0');
  out.append(digits.data(), count);
}

struct Clock {
  int32_t seconds = 0;
  int32_t nanoseconds = 0;
};

Clock scanClock(Scanner& in) {
  Clock clock{.seconds = scanHoursAndMinutes(in)};
  in.expect(':');
  clock.seconds += in.number(2, 59);
  if (in.accept('.')) clock.nanoseconds = in.fraction();
  return clock;
}

// How years before 1 are written: RFC 3339 has a year 0, and the database counts 1 BC instead.
enum class Era { astronomical, sql };

// Writes the date and the time of day, without trailing zeros in the fraction, and says whether the year is BC.
bool appendDateAndClock(std::string& out, int64_t seconds, int32_t nanoseconds, Era era) {
  // Rounds down, so that times before 1970 fall on the right day: second -1 is day -1, second
  // 86399, written 1969-12-31T23:59:59.
  const int64_t days = (seconds >= 0 ? seconds : seconds - kSecondsPerDay + 1) / kSecondsPerDay;
  const int64_t second_of_day = seconds - days * kSecondsPerDay;
  const Date date = dateOf(days);
  const bool before_christ = era == Era::sql && date.year < 1;
  appendPadded(out, before_christ ? 1 - date.year : date.year, 4);
  appendPadded(out += '-', date.month, 2);
  appendPadded(out += '-', date.day, 2);
  appendPadded(out += 'T', second_of_day / 3600, 2);
  appendPadded(out += ':', second_of_day / 60 % 60, 2);
  appendPadded(out += ':', second_of_day % 60, 2);
  appendPadded(out += '.', nanoseconds, 9);
  // The "." just written stops the search, so zeros of the seconds are never erased: ".500000000"
  // becomes ".5", and ".000000000" a lone "." that goes next.
  out.erase(out.find_last_not_of('0') + 1);
  if (out.ends_with('.')) out.pop_back();
  return before_christ;
}

}  // namespace

Time Time::now() {
  const chrono::nanoseconds since_epoch = chrono::system_clock::now().time_since_epoch();
  const auto seconds = chrono::floor<chrono::seconds>(since_epoch);
  return fromUnix(seconds.count(), static_cast<int32_t>((since_epoch - seconds).count()));
}

// Only the seconds are clamped. `nanoseconds` must already lie from 0 to 999,999,999, since
// comparing and writing rely on it. The offset is left at zero.
Time Time::fromUnix(int64_t seconds, int32_t nanoseconds) {
  Time time;
  time.seconds_ = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  time.nanoseconds_ = nanoseconds;
  return time;
}

std::optional<Time> Time::parse(std::string_view text) {
  Scanner in(text);
  const Date date = scanDate(in, Years::four_digits);
  in.expect('T');
  const Clock clock = scanClock(in);
  const int32_t offset = scanOffset(in);
  if (!in.finished() || !date.ok()) return std::nullopt;
  Time time;
  // A local reading is ahead of UTC by its offset, so that is subtracted: 08:00:00+08:00 is 28800
  // - 28800 = 0 seconds into the UTC day.
  time.seconds_ = secondsOf(date) + clock.seconds - offset;
  time.nanoseconds_ = clock.nanoseconds;
  time.offset_seconds_ = offset;
  return time;
}

std::optional<Time> Time::parseSQL(std::string_view text) {
  if (text == kInfinity) return fromUnix(kMaxSeconds);
  if (text == kNegativeInfinity) return fromUnix(-kMaxSeconds);

  Scanner in(text);
  Date date = scanDate(in, Years::sql);
  if (!in.accept(' ')) in.expect('T');
  const Clock clock = scanClock(in);
  const int32_t offset = in.accept('Z') ? 0 : scanSQLOffset(in);
  if (in.accept(' ')) {
    for (const char letter : kBeforeChrist) in.expect(letter);
    // 1 BC is year 0, and 2 BC is year -1. Converted before the day is checked, because leap years
    // go by this count: 0001-02-29 BC exists, 0001-02-29 does not.
    date.year = 1 - date.year;
  }
  if (!in.finished() || !date.ok()) return std::nullopt;
  return fromUnix(secondsOf(date) + clock.seconds - offset, clock.nanoseconds);
}

std::string Time::format() const {
  std::string out;
  out.reserve(std::string_view("2026-01-31T23:59:59.123456789+08:00").size());
  formatTo(out);
  return out;
}

void Time::formatTo(std::string& out) const {
  appendDateAndClock(out, seconds_ + offset_seconds_, nanoseconds_, Era::astronomical);
  if (offset_seconds_ == 0) {
    out += 'Z';
  } else {
    // `parse` reads offsets in whole minutes, so nothing is lost: -12600 gives 210 and then
    // "-03:30".
    const int minutes = std::abs(offset_seconds_) / 60;
    appendPadded(out += offset_seconds_ < 0 ? '-' : '+', minutes / 60, 2);
    appendPadded(out += ':', minutes % 60, 2);
  }
}

std::string Time::formatSQL() const {
  if (seconds_ >= kMaxSeconds) return std::string(kInfinity);
  if (seconds_ <= -kMaxSeconds) return std::string(kNegativeInfinity);
  std::string out;
  const bool before_christ = appendDateAndClock(out, seconds_, nanoseconds_, Era::sql);
  out += 'Z';
  if (before_christ) out.append(" ").append(kBeforeChrist);
  return out;
}

Time Time::truncated() const {
  Time time = *this;
  time.nanoseconds_ -= nanoseconds_ % 1000;
  return time;
}

Time Time::operator+(Duration duration) const {
  // Flooring leaves a remainder of 0 or more even for a negative duration: -0.25 s is -1 s plus
  // 750,000,000 ns. Two parts below a second add up to less than 2,000,000,000, which int32_t
  // holds, and carry at most one second.
  const auto whole = chrono::floor<chrono::seconds>(duration);
  const auto nanoseconds = nanoseconds_ + static_cast<int32_t>(chrono::nanoseconds(duration - whole).count());
  Time time =
      fromUnix(seconds_ + whole.count() + nanoseconds / kNanosecondsPerSecond, nanoseconds % kNanosecondsPerSecond);
  time.offset_seconds_ = offset_seconds_;
  return time;
}

Duration Time::operator-(const Time& earlier) const {
  // Floors to microseconds, so a difference of -1 ns counts as -1 microsecond.
  return chrono::seconds(seconds_ - earlier.seconds_) +
         chrono::floor<Duration>(chrono::nanoseconds(nanoseconds_ - earlier.nanoseconds_));
}

std::strong_ordering Time::operator<=>(const Time& other) const {
  return std::tie(seconds_, nanoseconds_) <=> std::tie(other.seconds_, other.nanoseconds_);
}

bool validDate(int64_t year, int month, int day) {
  constexpr std::array<int, 12> kDaysInMonth{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Holds for year 0 and below too: 0 and 2000 are leap years, 1900 is not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace parlivox
