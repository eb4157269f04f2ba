// Whether the database can hold a text: for the checks that refuse such a text themselves. Elsewhere it needs no check,
// as a statement bound to it names nothing (see connection.h).
#pragma once

#include <string_view>

#include "foundation/text.h"

namespace parlivox {

inline bool storable(std::string_view text) {
  return !text.contains('\0') && validUTF8(text);
}

}  // namespace parlivox
