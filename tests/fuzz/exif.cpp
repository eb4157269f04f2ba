// The orientation of a JPEG file, and of an EXIF block alone.
#include "media/exif.h"

#include "foundation/text.h"
#include "fuzz.h"

namespace parlivox {

void fuzzOne(std::string_view input) {
  using namespace std::string_view_literals;

  const auto of_file = jpegOrientation(input);
  REQUIRE(of_file ? *of_file >= 1 && *of_file <= 8 : of_file.error().status == 415);

  // A block means the same inside a file as alone.
  const auto of_block = tiffOrientation(input);
  const size_t length = input.size() + 8;  // with itself and the label
  if (length > 0xFFFF) return;
  const auto wrapped = jpegOrientation(concat("\xFF\xD8\xFF\xE1", static_cast<char>(length >> 8),
      static_cast<char>(length), "Exif\0\0"sv, input, "\xFF\xDA"));
  REQUIRE(wrapped.has_value() == of_block.has_value());
  if (wrapped) REQUIRE(*wrapped == of_block->value_or(1) && *wrapped >= 1 && *wrapped <= 8);
}

}  // namespace parlivox
