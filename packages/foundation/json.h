// JSON to and from C++ values.
//
//   bool, integers, double, std::string   themselves; integers refuse fractions, exponents and overflow
//   Time                                  RFC 3339 text
//   std::optional, std::vector            null or the value; an array, never null
//   IfReadable                            as std::optional, and no value when the JSON does not fit
//   std::map<std::string, T>              an object with its keys in byte order
//   json::Raw                             any value, kept as its source text; if that holds invalid UTF-8 or half a
//                                         surrogate pair, compacted with U+FFFD for each, as strings read
//   records                               objects, see record.h
//
// When reading, null leaves a member at its default, and of a repeated key the last value alone counts.
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/json_writer.h"
#include "foundation/record.h"
#include "foundation/result.h"
#include "foundation/time.h"

namespace parlivox::json {

// The text of one valid JSON value. It is empty for an absent member, and is then written as null.
struct Raw {
  Raw() = default;
  explicit Raw(std::string source) : text(std::move(source)) {}

  bool empty() const { return text.empty(); }
  bool absentOrNull() const { return text.empty() || text == "null"; }

  std::string text;
};

// Text read as a string is repaired: invalid UTF-8 and unpaired surrogate escapes become U+FFFD. This one also notes
// whether that happened, for a check that must refuse what was sent rather than read its repair. It is only read.
struct SentText {
  std::string text;
  bool repaired = false;
};

// A `Raw` that our own writer made, and that is therefore written again without a second look.
struct Written : Raw {
  explicit Written(Writer&& out) : Raw(std::move(out).take()) {}
};

// An object of unknown shape.
using Object = std::map<std::string, Raw, std::less<>>;

template <class T>
void write(Writer& out, const T& value);

template <class T>
bool read(Reader& in, T& value);

namespace detail {

template <class T>
bool omitted(const T& member) {
  if constexpr (!InstanceOf<T, OmitEmpty>) {
    return false;
  } else if constexpr (requires { member.empty(); }) {
    return member.empty();
  } else {
    return !unwrapped(member);
  }
}

template <class T>
void writeMember(Writer& out, std::string_view name, const T& value) {
  if (omitted(value)) return;
  out.key(name);
  json::write(out, value);
}

template <Record T>
void writeRecord(Writer& out, const T& record) {
  out.beginObject();
  anyMember<T>([&](std::string_view name, auto member) {
    if (omitted(record.*member)) return false;
    out.plainKey(name);
    json::write(out, record.*member);
    return false;
  });
  out.endObject();
}

template <Record T>
bool readRecord(Reader& in, T& record) {
  [[maybe_unused]] static const T defaults{};
  return in.object([&](std::string_view key) {
    bool valid = false;
    const bool known = anyMember<T>([&](std::string_view name, auto member) {
      if (name != key) return false;
      record.*member = defaults.*member;
      valid = json::read(in, record.*member);
      return true;
    });
    return known ? valid : in.unknownMember();
  });
}

template <class Number>
bool readNumber(Reader& in, Number& value) {
  std::string_view literal;
  if (!in.number(literal)) return false;
  const char* end = literal.data() + literal.size();
  const auto parsed = std::from_chars(literal.data(), end, value);
  return parsed.ec == std::errc() && parsed.ptr == end;
}

bool readDouble(Reader& in, double& value);
bool readTime(Reader& in, Time& value);
bool readRaw(Reader& in, Raw& value);

Failure malformed();
Failure trailingData();

}  // namespace detail

template <class T>
void write(Writer& out, const T& value) {
  if constexpr (InstanceOf<T, OmitEmpty>) {
    json::write(out, unwrapped(value));
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    out.literal("null");
  } else if constexpr (std::same_as<T, bool>) {
    out.literal(value ? "true" : "false");
  } else if constexpr (std::integral<T>) {
    out.integer(static_cast<int64_t>(value));
  } else if constexpr (std::floating_point<T>) {
    out.number(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    out.string(value);
  } else if constexpr (std::same_as<T, Time>) {
    out.plainString([&value](std::string& text) { value.formatTo(text); });
  } else if constexpr (std::same_as<T, Written>) {
    out.literal(value.text);
  } else if constexpr (std::same_as<T, Raw>) {
    out.raw(value.empty() ? std::string_view("null") : value.text);
  } else if constexpr (InstanceOf<T, std::optional> || InstanceOf<T, IfReadable>) {
    value ? json::write(out, *value) : out.literal("null");
  } else if constexpr (InstanceOf<T, std::map>) {
    out.beginObject();
    for (const auto& [key, member] : value) detail::writeMember(out, key, member);
    out.endObject();
  } else if constexpr (requires { value.begin(); }) {
    out.beginArray();
    for (const auto& element : value) json::write(out, element);
    out.endArray();
  } else {
    detail::writeRecord(out, value);
  }
}

template <class T>
bool read(Reader& in, T& value) {
  if constexpr (InstanceOf<T, OmitEmpty>) {
    return json::read(in, unwrapped(value));
  } else if constexpr (InstanceOf<T, Nullable>) {
    value.present = true;
    return json::read(in, value.value);
  } else if constexpr (std::same_as<T, Raw>) {
    return detail::readRaw(in, value);
  } else if constexpr (InstanceOf<T, IfReadable>) {
    Raw source;
    if (!detail::readRaw(in, source)) return false;
    Reader document(source.text, UnknownMembers::ignore);
    std::optional<typename T::value_type> read;
    value = json::read(document, read) && document.atEnd() ? std::move(read) : std::nullopt;
    return true;
  } else if (in.peek() == Type::null) {
    return in.null();
  } else if constexpr (std::same_as<T, bool>) {
    return in.boolean(value);
  } else if constexpr (std::integral<T>) {
    return detail::readNumber(in, value);
  } else if constexpr (std::same_as<T, double>) {
    return detail::readDouble(in, value);
  } else if constexpr (std::same_as<T, std::string>) {
    return in.string(value);
  } else if constexpr (std::same_as<T, SentText>) {
    const size_t replaced = in.replacements();
    if (!in.string(value.text)) return false;
    value.repaired = in.replacements() != replaced;
    return true;
  } else if constexpr (std::same_as<T, Time>) {
    return detail::readTime(in, value);
  } else if constexpr (InstanceOf<T, std::optional>) {
    return json::read(in, value.emplace());
  } else if constexpr (InstanceOf<T, std::map>) {
    return in.object([&](const std::string& key) { return json::read(in, value[key] = typename T::mapped_type()); });
  } else if constexpr (InstanceOf<T, std::vector>) {
    value.clear();
    return in.array([&] { return json::read(in, value.emplace_back()); });
  } else {
    return detail::readRecord(in, value);
  }
}

template <class T>
std::string encode(const T& value) {
  Writer out;
  json::write(out, value);
  return std::move(out).take();
}

// As `encode`, for a place that takes any JSON.
template <class T>
Raw raw(const T& value) {
  return Raw(json::encode(value));
}

// Reads a text that holds exactly one value.
template <class T>
Result<T> decode(std::string_view text, UnknownMembers unknown = UnknownMembers::refuse) {
  Reader in(text, unknown);
  T value{};
  if (!json::read(in, value)) return detail::malformed();
  if (!in.atEnd()) return detail::trailingData();
  return value;
}

// As `decode`, passing over members that a record lacks. Wrong types still fail.
template <class T>
Result<T> decodeLenient(std::string_view text) {
  return json::decode<T>(text, UnknownMembers::ignore);
}

// Whether `decode` failed only because something followed a good value.
bool isTrailingData(const Error& error);

inline void writeMembers(Writer&) {}

template <class Value, class... Rest>
void writeMembers(Writer& out, std::string_view key, const Value& value, const Rest&... rest) {
  detail::writeMember(out, key, value);
  json::writeMembers(out, rest...);
}

// An object too small to deserve a record, in the order given: json::object("id", id, "removed", true).
template <class... KeysAndValues>
Written object(const KeysAndValues&... members) {
  Writer out;
  out.beginObject();
  json::writeMembers(out, members...);
  out.endObject();
  return Written(std::move(out));
}

// An array of values of any types.
template <class... Values>
Written array(const Values&... values) {
  Writer out;
  out.beginArray();
  (json::write(out, values), ...);
  out.endArray();
  return Written(std::move(out));
}

// The value of a number literal as a double: infinite beyond a double's range, and zero below it.
double numberValue(std::string_view literal);

enum class Numbers {
  literal,               // as written, so 1.0 differs from 1
  doubles,               // by value as a double; one too large for a double is invalid
  doubles_else_literal,  // by value as a double, and as written when too large for one
};

// Consumes one value and writes it again with the keys of every object in byte order and every escape normalised.
std::optional<std::string> normalize(Reader& in, Numbers numbers);

}  // namespace parlivox::json
