// PNG and JPEG images from outside, read in this process.
//
// Decoding takes memory by the dimensions, not by the length of the data: always measure an image first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlivox {

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;

  bool fits(int64_t max_side) const { return width >= 1 && height >= 1 && width <= max_side && height <= max_side; }
};

// The size that the header states, whatever follows it. Nothing when the data has no such header.
std::optional<ImageSize> measurePNG(std::string_view data);
std::optional<ImageSize> measureJPEG(std::string_view data);

// The same pixels and transparency, encoded afresh and without any metadata. Nothing when the image is damaged or
// incomplete. Only exhaustion makes the encoders fail, and they throw then.
std::optional<std::string> reencodePNG(std::string_view data);
std::optional<std::string> reencodeJPEG(std::string_view data, int quality);

// Whether the whole image decodes.
bool intactJPEG(std::string_view data);

}  // namespace parlivox
