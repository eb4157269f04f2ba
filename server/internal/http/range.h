// The Range header (RFC 9110, section 14).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace parlivox::http {

struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// The ranges to send of `size` bytes, in the order asked for; each lies within the content and is not empty.
// No ranges means the whole content. Nothing means that the header is malformed or cannot be satisfied, as no range
// of empty content can.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, int64_t size);

}  // namespace parlivox::http
