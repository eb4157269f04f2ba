// RFC 3339 times and HTTP dates.
#include "foundation/time.h"

#include "fuzz.h"
#include "http/date.h"

namespace parlivox {

void fuzzOne(std::string_view input) {
  if (const auto time = Time::parse(input)) {
    const std::string written = time->format();
    const auto again = Time::parse(written);
    REQUIRE(again == time && again->format() == written);
    constexpr size_t kUpToSeconds = std::string_view("2000-01-01T00:00:00").size();
    REQUIRE(written.starts_with(input.substr(0, kUpToSeconds)));
  }

  // A day or second that does not exist rolls over, at the ends even into a year that HTTP cannot write.
  static const Time first = Time::parse("0001-01-01T00:00:00Z").value();
  static const Time last = Time::parse("9999-12-31T23:59:59Z").value();
  const auto date = http::parseDate(input);
  if (date && *date >= first && *date <= last) REQUIRE(http::parseDate(http::formatDate(*date)) == date);
}

}  // namespace parlivox
