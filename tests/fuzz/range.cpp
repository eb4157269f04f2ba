// The Range header, and the entity tags of the conditional ones.
#include "http/range.h"

#include <limits>

#include <fmt/format.h>

#include "fuzz.h"
#include "http/conditions.h"

namespace parlivox {
namespace {

void checkRanges(std::string_view header, int64_t size) {
  const auto ranges = http::parseRanges(header, size);
  if (!ranges || ranges->empty()) return;

  // What the ranges may still take: of 1000 bytes, a range of 600 leaves 400, so a second one of
  // 600 fails.
  int64_t unsent = size;
  std::string plain = "bytes=";
  for (const auto [offset, length] : *ranges) {
    // `size - offset` cannot overflow, as `offset + length` could at the largest size.
    REQUIRE(offset >= 0 && length > 0 && length <= size - offset && length <= unsent);
    unsent -= length;
    // The last position is inclusive: offset 0 and length 500 give "0-499,". The comma left at the
    // end must parse too.
    plain += fmt::format("{}-{},", offset, offset + length - 1);
  }
  REQUIRE(http::parseRanges(plain, size) == ranges);
}

void checkTags(std::string_view list) {
  const http::Validators current{.etag = "\"a\""};
  http::Headers headers;
  headers.add("If-None-Match", list);
  // Holds one way only: a list may contain the tag's text and still be met.
  if (http::evaluatePreconditions(headers, current) != http::Precondition::met) {
    REQUIRE(list.contains(current.etag) || list.contains('*'));
  }
}

}  // namespace

void fuzzOne(std::string_view input) {
  for (const int64_t size : {0L, 1L, 1000L, std::numeric_limits<int64_t>::max()}) checkRanges(input, size);
  checkTags(input);
}

}  // namespace parlivox
