/*
 * Wraps a copy of the given text in a response, whose headers the handlers may still change.
 */
#include "site/documents.h"

namespace parlivox {

http::Response writeDocument(std::string_view content_type, std::string_view content) {
  http::Response response{.body = std::string(content)};
  response.headers.add("Content-Type", content_type);
  response.headers.add("Cache-Control", "no-cache");
  return response;
}

}  // namespace parlivox
