// The JSON reader and writer, and the two canonical forms.
#include "foundation/json.h"

#include "foundation/text.h"
#include "fuzz.h"

namespace parlivox {
namespace {

// Nothing unless the text is one whole value: `normalize` takes the first value, and `atEnd`
// refuses a text with more behind it.
std::optional<std::string> normalized(std::string_view text, json::Numbers numbers) {
  json::Reader in(text);
  auto normal = json::normalize(in, numbers);
  return normal && in.atEnd() ? normal : std::nullopt;
}

void checkAsString(std::string_view bytes) {
  const std::string written = json::encode(bytes);
  REQUIRE(validUTF8(written));
  const auto read = json::decode<std::string>(written);
  // Compares two truths: valid UTF-8 must come back unchanged, and anything else must come back
  // changed, since what was written is valid.
  REQUIRE(read && (*read == bytes) == validUTF8(bytes));
}

}  // namespace

void fuzzOne(std::string_view input) {
  checkAsString(input);

  const auto raw = json::decode<json::Raw>(input);
  const auto literal = normalized(input, json::Numbers::literal);
  const auto by_value = normalized(input, json::Numbers::doubles);
  REQUIRE(raw.has_value() == literal.has_value());
  if (!literal) {
    // Reading numbers as doubles may refuse more than keeping their spelling, but never less.
    REQUIRE(!by_value);
    return;
  }
  REQUIRE(validUTF8(*literal));
  REQUIRE(normalized(*literal, json::Numbers::literal) == literal);
  REQUIRE(normalized(json::encode(*raw), json::Numbers::literal) == literal);
  if (by_value) {
    REQUIRE(normalized(*by_value, json::Numbers::doubles) == by_value);
    // The literal form must lose nothing that the form by value depends on.
    REQUIRE(normalized(*literal, json::Numbers::doubles) == by_value);
  }
}

}  // namespace parlivox
