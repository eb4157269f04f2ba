/*
 * Holds the parts of JSON conversion that need no templates, and the normaliser. `normalize`
 * recurses through a value with a reader and a writer side by side: arrays and scalars go straight
 * to the output, while objects are first gathered in a map to order their keys. The `detail`
 * functions serve `json::read` and `decode`, and report failure by returning false or by building
 * the fault.
 */
#include "foundation/json.h"

#include <cmath>
#include <cstdlib>

namespace parlivox::json {
namespace {

constexpr std::string_view kTrailingData = "json::TrailingData";

bool normalizeValue(Reader& in, Numbers numbers, Writer& out);

// Each member is written to a writer of its own. Assigning a new `Writer` discards what an earlier
// member of the same key left, so {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
bool normalizeObject(Reader& in, Numbers numbers, Writer& out) {
  std::map<std::string, Writer> members;
  if (!in.object([&](const std::string& key) { return normalizeValue(in, numbers, members[key] = Writer()); })) {
    return false;
  }
  out.beginObject();
  for (auto& [key, value] : members) {
    out.key(key);
    out.literal(std::move(value).take());
  }
  out.endObject();
  return true;
}

template <class Scalar>
bool rewrite(Reader& in, Writer& out) {
  Scalar value{};
  if (!json::read(in, value)) return false;
  json::write(out, value);
  return true;
}

// Going through a double makes 1.0 and 1 come out alike. 1e999 is infinite as a double, so it is
// either copied as written or refused, depending on `numbers`.
bool rewriteNumber(Reader& in, Numbers numbers, Writer& out) {
  std::string_view literal;
  if (!in.number(literal)) return false;
  const double value = numberValue(literal);
  if (std::isfinite(value)) {
    out.number(value);
  } else if (numbers == Numbers::doubles_else_literal) {
    out.literal(literal);
  } else {
    return false;
  }
  return true;
}

bool normalizeValue(Reader& in, Numbers numbers, Writer& out) {
  switch (in.peek()) {
    case Type::object:
      return normalizeObject(in, numbers, out);
    case Type::array: {
      out.beginArray();
      const bool valid = in.array([&] { return normalizeValue(in, numbers, out); });
      // The array is closed even after a failure, which does no harm because `normalize` then
      // drops the output.
      out.endArray();
      return valid;
    }
    case Type::string:
      return rewrite<std::string>(in, out);
    case Type::number:
      return numbers == Numbers::literal ? rewrite<Raw>(in, out) : rewriteNumber(in, numbers, out);
    default:
      return rewrite<Raw>(in, out);
  }
}

}  // namespace

// Not from_chars, which refuses a number too small for a double instead of rounding it to zero.
double numberValue(std::string_view literal) {
  // strtod needs a terminating null, which a view into a larger text lacks, hence the copy.
  return std::strtod(std::string(literal).c_str(), nullptr);
}

bool detail::readDouble(Reader& in, double& value) {
  std::string_view literal;
  if (!in.number(literal)) return false;
  value = numberValue(literal);
  return std::isfinite(value);
}

bool detail::readTime(Reader& in, Time& value) {
  std::string text;
  if (!in.string(text)) return false;
  const auto time = Time::parse(text);
  if (time) value = *time;
  return time.has_value();
}

// The database refuses JSON that holds text no UTF-8 can encode, so such text is kept as the reader reads it.
bool detail::readRaw(Reader& in, Raw& value) {
  // The reader's count runs over the whole document, so only a change across this one value shows
  // that its own text needs repair.
  const size_t replaced = in.replacements();
  std::string_view source;
  if (!in.raw(source)) return false;
  if (in.replacements() == replaced) {
    value.text = source;
    return true;
  }
  Writer repaired;
  repaired.raw(source);
  value.text = std::move(repaired).take();
  return true;
}

Failure detail::malformed() {
  return fault("json::Malformed", "not JSON of the expected shape");
}

Failure detail::trailingData() {
  return fault(kTrailingData, "data after the JSON value");
}

bool isTrailingData(const Error& error) {
  return error.type == kTrailingData;
}

// Whatever follows the value stays in the reader, for the caller to check.
std::optional<std::string> normalize(Reader& in, Numbers numbers) {
  Writer out;
  if (!normalizeValue(in, numbers, out)) return std::nullopt;
  return std::move(out).take();
}

}  // namespace parlivox::json
