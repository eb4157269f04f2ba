// Dates as HTTP writes them (RFC 9110, section 5.6.7).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/time.h"

namespace parlivox::http {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatDate(const Time& time);

// That form, or one of the two obsolete ones.
std::optional<Time> parseDate(std::string_view text);

}  // namespace parlivox::http
