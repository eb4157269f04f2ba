// Both forms of base64.
#include "foundation/encoding.h"
#include "fuzz.h"

namespace parlivox {

void fuzzOne(std::string_view input) {
  std::string unbroken(input);
  std::erase_if(unbroken, [](char c) { return c == '\r' || c == '\n'; });

  for (const Base64 form : {Base64::standard, Base64::url}) {
    REQUIRE(fromBase64(toBase64(input, form), form) == input);

    const auto bytes = fromBase64(input, form);
    if (!bytes || bytes->empty()) continue;
    // Only the last digit, whose spare bits mean nothing, may come out differently.
    std::string again = toBase64(*bytes, form);
    const size_t last = again.find_last_not_of('=');
    again[last] = unbroken.at(last);
    REQUIRE(again == unbroken);
  }
}

}  // namespace parlivox
