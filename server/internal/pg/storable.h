// For texts from outside that reach a statement without any other check, such as path and query values.
#pragma once

#include <string_view>

#include "foundation/text.h"

namespace parlivox {

// Whether the database accepts the text. One that it does not would fail the statement.
inline bool storable(std::string_view text) {
  return !text.contains('\0') && validUTF8(text);
}

}  // namespace parlivox
