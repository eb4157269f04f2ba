// The one JSON writer, for answers and digests alike. Most code wants `json::encode` of json.h instead.
//
// Stored digests depend on its exact output: no white space; \b \f \n \r \t; lower-case \u escapes for the other
// control characters and for < > & U+2028 U+2029; everything else literal, with invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlivox::json {

// Places commas and colons itself.
class Writer {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  // A key that is known to need no escape, as the names of a record's members are.
  void plainKey(std::string_view name);

  void string(std::string_view text);

  // A string that `fill` appends to the output, of characters that need no escape: the text of a time, written
  // without a copy of its own.
  template <class Fill>
  void plainString(const Fill& fill) {
    beginValue();
    out_ += '"';
    fill(out_);
    out_ += '"';
  }
  void integer(int64_t value);

  // The shortest form that reads back the same, laid out as ECMAScript does, so -0 as 0; null unless finite.
  void number(double value);

  // JSON that is already in this writer's form.
  void literal(std::string_view text);

  // Valid JSON from elsewhere: loses its white space, and keeps its member order, number literals and escapes.
  void raw(std::string_view text);

  // Room for this many bytes of output, so that a long one is not moved as it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  std::string take() && { return std::move(out_); }

 private:
  void beginValue();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  bool comma_due_ = false;
};

// Lays compact JSON out with one member or element on each line, indented by two spaces a level.
std::string indent(std::string_view compact);

}  // namespace parlivox::json
