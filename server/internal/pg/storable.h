// Whether the database can hold a text: for the checks that refuse such a text themselves. Elsewhere it needs no check:
// a read bound to it names nothing, and a statement that may write fails with the unstorable error (see connection.h).
#pragma once

#include <string_view>

#include "foundation/text.h"

namespace parlivox {

inline bool storable(std::string_view text) {
  return !text.contains('\0') && validUTF8(text);
}

}  // namespace parlivox
