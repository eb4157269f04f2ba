// Reads a multipart/form-data body (RFC 7578) as it arrives, holding only a small window of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace parlivox::http {

struct FormPart {
  std::string name;       // empty when the part is no form field
  std::string file_name;  // without its directories; empty when the part is no file
};

// After a failure the reader is spent.
class MultipartReader {
 public:
  // Fails unless `content_type` is multipart/form-data with a boundary. Reads nothing yet.
  static Result<MultipartReader> open(std::string_view content_type, Body& body, int64_t max_body_bytes);

  // Moves on to the next part, passing over what is left of this one. Nothing once the form and the body have ended.
  Result<std::optional<FormPart>> next();

  // The next piece of this part's content, valid until the next call. Empty at the part's end.
  Result<std::string_view> read();

  // What is left of this part's content. More than `limit` bytes is a failure.
  Result<std::string> readAll(size_t limit);

 private:
  enum class Place { preamble, content_start, content, delimiter, end };
  enum class Match { no, undecided, yes };

  MultipartReader(std::string_view boundary, Body& body, int64_t max_body_bytes);

  std::string_view window() const { return std::string_view(buffer_).substr(consumed_); }
  std::string_view take(size_t count);
  Result<> fill();
  Result<std::string_view> readLine();

  Match matchDelimiter(std::string_view text) const;
  size_t contentAhead();
  Result<bool> passDelimiter();
  Result<FormPart> readPartHeaders();

  Body* body_;
  int64_t allowance_;  // how much more of the body may be read
  bool body_ended_ = false;
  std::string buffer_;
  size_t consumed_ = 0;

  std::string delimiter_;  // "--" and the boundary
  std::string_view line_break_ = "\r\n";
  Place place_ = Place::preamble;
};

// Whether a reader failed because the body or a part was longer than allowed.
bool isTooLarge(const Error& error);

}  // namespace parlivox::http
