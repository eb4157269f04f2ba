// SQL with its parameters, which are always bound and never spliced into the text.
//
//   text, integers, double, bool    themselves; a text that the database cannot hold fails any statement that may
//                                   write, and a read bound to it names nothing (see connection.h)
//   Time, std::chrono durations     timestamptz, cut to microseconds; interval
//   std::optional, std::nullopt     NULL or the value
//   IfReadable                      as std::optional
//   lists of the above              an array
//   json::Raw, records, maps        JSON
//
// The server infers each parameter's type from its use. Cast it where that is ambiguous or too narrow: `$1::bigint`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace parlivox::pg {

// A value in the server's text format, or NULL.
using Parameter = std::optional<std::string>;

namespace detail {

std::string timestampText(const Time& time);
std::string arrayText(const std::vector<Parameter>& elements);

}  // namespace detail

template <class T>
Parameter toParameter(const T& value) {
  if constexpr (InstanceOf<T, OmitEmpty>) {
    return toParameter(unwrapped(value));
  } else if constexpr (std::same_as<T, std::nullopt_t>) {
    return std::nullopt;
  } else if constexpr (InstanceOf<T, std::optional> || InstanceOf<T, IfReadable>) {
    return value ? toParameter(*value) : std::nullopt;
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(value);
  } else if constexpr (std::derived_from<T, json::Raw>) {
    return value.empty() ? Parameter() : value.text;
  } else if constexpr (std::same_as<T, Time>) {
    return detail::timestampText(value);
  } else if constexpr (InstanceOf<T, std::chrono::duration>) {
    return std::to_string(std::chrono::floor<Duration>(value).count()) + " microseconds";
  } else if constexpr (std::same_as<T, std::vector<Parameter>>) {
    return detail::arrayText(value);
  } else if constexpr (!InstanceOf<T, std::map> && requires { value.begin(); }) {
    std::vector<Parameter> elements;
    for (const auto& element : value) elements.push_back(toParameter(element));
    return detail::arrayText(elements);
  } else {
    return json::encode(value);
  }
}

// One member of each item, as a list: a batch is bound column by column and joined again with `unnest`.
template <class Items, class Pick>
std::vector<Parameter> column(const Items& items, Pick pick) {
  std::vector<Parameter> values;
  values.reserve(std::size(items));
  for (const auto& item : items) values.push_back(toParameter(std::invoke(pick, item)));
  return values;
}

// Whether the statement might change anything: write a row, directly or in a WITH query, lock rows, take an advisory
// lock, change a setting or take a sequence's value. Only a SELECT, VALUES or WITH that names none of these cannot.
// It reads the text by its words, literals and comments included, so a doubt always counts as a change; the functions
// of the schema are all triggers, which no query calls.
bool mayWrite(std::string_view sql);

struct Statement {
  // Each distinct text is prepared once per connection and kept, so it must be made of constants only.
  template <class... Values>
  explicit Statement(std::string_view text, const Values&... values) : sql(text) {
    parameters.reserve(sizeof...(values));
    (parameters.push_back(toParameter(values)), ...);
  }

  bool operator==(const Statement&) const = default;

  std::string sql;
  std::vector<Parameter> parameters;
};

}  // namespace parlivox::pg
