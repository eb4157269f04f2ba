#include "http/range.h"

#include <limits>

#include "foundation/text.h"

namespace parlivox::http {
namespace {

constexpr std::string_view kUnit = "bytes=";
constexpr size_t kMaxRanges = 200;
constexpr int64_t kFarEnd = std::numeric_limits<int64_t>::max();

// A position too large to hold lies beyond the end like any other.
std::optional<int64_t> parsePosition(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parseInteger(digits).value_or(kFarEnd);
}

// "first-last", "first-" or "-length", cut to the content. The range is empty when it lies outside.
std::optional<ByteRange> parseRange(std::string_view text, int64_t size) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = trim(text.substr(0, dash));
  const std::string_view after = trim(text.substr(dash + 1));

  if (before.empty()) {
    const auto suffix = parsePosition(after);
    if (!suffix) return std::nullopt;
    const int64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  const auto first = parsePosition(before);
  const auto last = after.empty() ? kFarEnd : parsePosition(after);
  if (!first || !last || *first > *last) return std::nullopt;
  if (*first >= size) return ByteRange{};
  return ByteRange{*first, std::min(*last, size - 1) - *first + 1};
}

}  // namespace

std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, int64_t size) {
  const std::vector<ByteRange> whole;
  if (header.empty()) return whole;
  if (!equalIgnoringASCIICase(header.substr(0, kUnit.size()), kUnit)) return std::nullopt;

  std::vector<ByteRange> ranges;
  int64_t budget = size;
  for (const std::string_view item : split(header.substr(kUnit.size()), ',')) {
    if (isBlank(item)) continue;
    const auto range = parseRange(item, size);
    if (!range) return std::nullopt;
    if (range->length == 0) continue;
    // Overlapping or countless ranges would make a small request cost more than the content itself.
    if (range->length > budget || ranges.size() == kMaxRanges) return whole;
    budget -= range->length;
    ranges.push_back(*range);
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

}  // namespace parlivox::http
