// Serves a file with byte ranges and conditional requests (RFC 9110, sections 13 and 14).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/time.h"
#include "http/message.h"

namespace parlivox::http {

struct Content {
  Descriptor file;
  int64_t size = 0;
  std::optional<Time> modified;  // reset it to serve without Last-Modified
};

// Fails unless the path leads to a regular file that can be read.
Result<Content> openContent(const std::string& path);

// Answers a GET or HEAD with 200, 206, 304, 412 or 416. `headers` describe the content: they hold its Content-Type
// and, if it has one, its ETag.
Response serveContent(const Request& request, Headers headers, Content content);

}  // namespace parlivox::http
