#include "http/date.h"

#include <array>
#include <ctime>

// The process never leaves the "C" locale, so the names of days and months are the English ones.
namespace parlivox::http {
namespace {

constexpr char kPreferredForm[] = "%a, %d %b %Y %H:%M:%S GMT";
constexpr std::array kForms = {kPreferredForm, "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};

}  // namespace

std::string formatDate(const Time& time) {
  const std::time_t seconds = time.unixSeconds();
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  std::array<char, 40> text{};
  return {text.data(), std::strftime(text.data(), text.size(), kPreferredForm, &fields)};
}

std::optional<Time> parseDate(std::string_view text) {
  const std::string terminated(text);
  for (const char* form : kForms) {
    std::tm fields{};
    const char* end = ::strptime(terminated.c_str(), form, &fields);
    if (end == terminated.c_str() + terminated.size()) return Time::fromUnix(::timegm(&fields));
  }
  return std::nullopt;
}

}  // namespace parlivox::http
