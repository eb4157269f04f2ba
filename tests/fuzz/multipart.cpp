// The multipart reader. The input is a body whose boundary is "b".
#include "http/multipart.h"

#include <array>

#include "../unit/sliced_body.h"
#include "foundation/text.h"
#include "fuzz.h"

namespace parlivox {
namespace {

using Parts = std::vector<std::array<std::string, 3>>;  // name, file name and content

// Nothing for a body that is refused.
std::optional<Parts> readParts(std::string_view bytes, size_t step, int64_t limit) {
  http::SlicedBody body(bytes, step);
  auto reader = TRY_OR(http::MultipartReader::open("multipart/form-data; boundary=b", body, limit), std::nullopt);
  Parts parts;
  while (const auto part = TRY_OR(reader.next(), std::nullopt)) {
    std::string content = TRY_OR(reader.readAll(bytes.size()), std::nullopt);
    parts.push_back({part->name, part->file_name, std::move(content)});
  }
  return parts;
}

void checkAsContent(std::string_view content) {
  if (content.starts_with("--b") || content.contains("\r\n--b")) return;
  const std::string body =
      concat("--b\r\nContent-Disposition: form-data; name=f; filename=n\r\n\r\n", content, "\r\n--b--\r\n");
  REQUIRE(readParts(body, 7, std::ssize(body)) == Parts{{"f", "n", std::string(content)}});
}

}  // namespace

void fuzzOne(std::string_view input) {
  // How the network happens to cut the body makes no difference.
  const auto parts = readParts(input, input.size(), std::ssize(input));
  for (const size_t step : {1, 5}) REQUIRE(readParts(input, step, std::ssize(input)) == parts);
  if (parts) REQUIRE(!readParts(input, input.size(), std::ssize(input) - 1));
  checkAsContent(input);
}

}  // namespace parlivox
