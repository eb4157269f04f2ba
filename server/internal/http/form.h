// A whole upload form: its text fields, which may come before or after the file, and the file itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace parlivox::http {

// Received content: in memory while it is small, and after that in a temporary file that goes with this object.
class Spool {
 public:
  Result<> append(std::string_view bytes);

  int64_t size() const { return size_; }

  // Up to `limit` bytes from `offset`, which is at most the size.
  Result<std::string> read(int64_t offset, size_t limit) const;

 private:
  std::string memory_;
  Descriptor file_;
  int64_t size_ = 0;
};

struct FormFile {
  std::string name;
  Spool content;
};

struct Form {
  std::map<std::string, std::string, std::less<>> values;  // the first of each name
  std::optional<FormFile> file;                            // the first file of the field that was asked for
  size_t file_count = 0;                                   // how many files that field had
};

// Reads the request's multipart body, of at most `max_body_bytes`, to its end. Files other than the one are dropped.
Result<Form> readForm(const Request& request, std::string_view file_field, int64_t max_body_bytes);

// The first value of that name in the URL's query, or else in the form, or else empty.
std::string formValue(const Request& request, const Form& form, std::string_view name);

}  // namespace parlivox::http
