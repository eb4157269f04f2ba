// Content-Type and Content-Disposition.
#include "http/media_type.h"

#include "foundation/text.h"
#include "fuzz.h"

namespace parlivox {

void fuzzOne(std::string_view input) {
  if (const auto type = http::parseMediaType(input)) {
    REQUIRE(split(type->value, '/').size() == 2 && !hasControl(type->value));
    REQUIRE(http::parseMediaType(type->value).value().value == type->value);
  }
  if (const auto disposition = http::parseDisposition(input)) REQUIRE(!disposition->value.empty());

  // No file name can break out of its header, or arrive as another.
  const std::string header = http::attachmentDisposition(input);
  REQUIRE(std::ranges::all_of(header, [](char c) { return c >= ' ' && c <= '~'; }));
  const auto sent = http::parseDisposition(header);
  REQUIRE(sent && sent->value == "attachment" && sent->parameter("filename") == input);
}

}  // namespace parlivox
