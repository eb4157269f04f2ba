// A request body that arrives in pieces, for the unit tests and the fuzzers.
#pragma once

#include <algorithm>

#include "http/message.h"

namespace parlivox::http {

// Hands the text out at most `step` bytes at a time.
class SlicedBody final : public Body {
 public:
  SlicedBody(std::string_view text, size_t step) : rest_(text), step_(step) {}

  Result<size_t> read(std::span<char> buffer) override {
    const size_t count = rest_.copy(buffer.data(), std::min(buffer.size(), step_));
    rest_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view rest_;
  size_t step_;
};

}  // namespace parlivox::http
