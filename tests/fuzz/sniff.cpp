// The type of content by its first bytes.
#include "media/sniff.h"

#include "fuzz.h"
#include "http/media_type.h"

namespace parlivox {

void fuzzOne(std::string_view input) {
  const std::string_view type = sniffContentType(input);
  REQUIRE(http::parseMediaType(type).has_value());
  // Content may be sniffed from a prefix: bytes after the first `kSniffedBytes` must not change
  // the answer.
  REQUIRE(sniffContentType(input.substr(0, kSniffedBytes)) == type);

  for (const std::string_view kind : {"image", "video"}) {
    const auto format = mediaFormat(kind, input);
    // Bytes of another kind are refused with 415, never passed off as this one.
    REQUIRE(format ? format->mime.starts_with(kind) : format.error().status == 415);
  }
}

}  // namespace parlivox
