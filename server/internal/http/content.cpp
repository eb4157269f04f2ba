/*
 * Turns an open file and its headers into a response, without reading the file itself.
 * `serveContent` settles the preconditions first, then the ranges, and describes what to send as
 * stretches of the file, each with an optional preamble. The response takes over the descriptor,
 * so it stays open until the content has been sent.
 */
#include "http/content.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "foundation/crypto.h"
#include "foundation/file_io.h"
#include "foundation/text.h"
#include "http/conditions.h"
#include "http/date.h"
#include "http/range.h"

namespace parlivox::http {
namespace {

// The last position is inclusive: offset 100 and length 50 in a file of 1000 bytes give `bytes
// 100-149/1000`.
std::string contentRange(const ByteRange& range, int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.offset, range.offset + range.length - 1, size);
}

Response withoutContent(int status, Headers headers) {
  headers.remove("Content-Type");
  return {.status = status, .headers = std::move(headers)};
}

Response rangeNotSatisfiable(int64_t size) {
  Response response = plainText(416, "requested range not satisfiable");
  response.headers.add("Content-Range", fmt::format("bytes */{}", size));
  return response;
}

// Puts a boundary and part headers before each range, and the closing boundary into
// `response.body`, which goes out after the ranges. The line break before a boundary belongs to
// the delimiter, so the first part has none.
void frameAsMultipart(Response& response, const std::vector<ByteRange>& ranges, int64_t size) {
  const std::string boundary = newID();
  // The parts carry the type of the content itself, so it is read before the multipart type
  // replaces it.
  const std::string type(response.headers.get("Content-Type"));
  std::string_view separator;
  for (const ByteRange& range : ranges) {
    std::string preamble = fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", separator, boundary,
        contentRange(range, size), type);
    response.file->ranges.push_back({std::move(preamble), range.offset, range.length});
    separator = "\r\n";
  }
  response.body = concat("\r\n--", boundary, "--\r\n");
  response.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
}

}  // namespace

Result<Content> openContent(const std::string& path) {
  Descriptor file = TRY(openForReading(path));
  struct stat status{};
  // Asks the open descriptor, not the path, so size and time belong to the file being served even
  // if the path is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) return systemFault("stat " + path);
  if (!S_ISREG(status.st_mode)) return fault("http::NotRegularFile", path + " is not a regular file");
  return Content{.file = std::move(file), .size = status.st_size, .modified = Time::fromUnix(status.st_mtime)};
}

Response serveContent(const Request& request, Headers headers, Content content) {
  const Validators validators{.etag = std::string(headers.get("ETag")), .modified = content.modified};
  // Set before the preconditions are evaluated, so that a 304 or 412 carries it too.
  if (content.modified) headers.set("Last-Modified", formatDate(*content.modified));

  const Precondition precondition = evaluatePreconditions(request.headers(), validators);
  if (precondition == Precondition::failed) return withoutContent(412, std::move(headers));
  if (precondition == Precondition::not_modified) return withoutContent(304, std::move(headers));

  // When If-Range names other content, the range counts as absent and the whole file is sent.
  const std::string_view wanted = rangeApplies(request.headers(), validators) ? request.header("Range") : "";
  // An empty list means the whole content; no list at all means that nothing requested can be
  // served.
  const auto ranges = parseRanges(wanted, content.size);
  if (!ranges) return rangeNotSatisfiable(content.size);

  headers.set("Accept-Ranges", "bytes");
  Response response{.status = ranges->empty() ? 200 : 206,
      .headers = std::move(headers),
      .file = FileContent{.file = std::move(content.file)}};
  if (ranges->empty()) {
    response.file->ranges.push_back({.length = content.size});
  } else if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    response.file->ranges.push_back({.offset = range.offset, .length = range.length});
    response.headers.set("Content-Range", contentRange(range, content.size));
  } else {
    frameAsMultipart(response, *ranges, content.size);
  }
  return response;
}

}  // namespace parlivox::http
