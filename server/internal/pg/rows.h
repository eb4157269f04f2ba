// The rows of a result as C++ values. A row is read as one of:
//
//   a record        column by column into the members of the same name. Members without a column keep their
//                   defaults; a column without a member is an error.
//   a std::tuple    by position
//   anything else   the row's only column
//
// NULL leaves the default: empty text, zero, false or no value. Arrays read into vectors of texts or integers.
// A JSON column reads into json::Raw, or leniently into a record, a map or a vector.
#pragma once

#include <array>
#include <memory>
#include <tuple>
#include <vector>

#include "foundation/json.h"

struct pg_result;

namespace parlivox::pg {

// Reads a record from one JSON column instead of from a column for each member.
template <class T>
struct Document {
  T value;
};

namespace detail {

bool parseTimestamp(std::string_view text, Time& out);

// Whether the text is the database's form of a time in UTC, "2026-03-01 12:30:45.5+00", which writeUTCTimestamp
// writes as json::write writes the Time that parseTimestamp reads from it, "2026-03-01T12:30:45.5Z", without reading
// it. Every time that a connection reads is in this form but those after year 9999 or before Christ, and infinity.
bool isUTCTimestamp(std::string_view text);
void writeUTCTimestamp(json::Writer& out, std::string_view text);
std::optional<std::vector<std::string>> parseArray(std::string_view text);

template <class T>
bool parseColumn(std::string_view text, T& out);

template <class T>
bool parseJSON(std::string_view text, T& out) {
  json::Reader in(text, json::UnknownMembers::ignore);
  return json::read(in, out) && in.atEnd();
}

template <class T>
bool parseList(std::string_view text, std::vector<T>& out) {
  if (!text.starts_with('{')) return parseJSON(text, out);
  const auto elements = parseArray(text);
  if (!elements) return false;
  for (const std::string& element : *elements) {
    if (!parseColumn(element, out.emplace_back())) return false;
  }
  return true;
}

template <class T>
bool parseColumn(std::string_view text, T& out) {
  if constexpr (InstanceOf<T, OmitEmpty>) {
    return parseColumn(text, unwrapped(out));
  } else if constexpr (InstanceOf<T, std::optional>) {
    if constexpr (Record<typename T::value_type>) {
      return parseJSON(text, out);  // JSON's null is no value either
    } else {
      return parseColumn(text, out.emplace());
    }
  } else if constexpr (InstanceOf<T, Document>) {
    return parseJSON(text, out.value);
  } else if constexpr (std::same_as<T, std::string>) {
    out = text;
    return true;
  } else if constexpr (std::same_as<T, json::Raw>) {
    out.text = text;
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    out = text == "t";
    return out || text == "f";
  } else if constexpr (std::same_as<T, Time>) {
    return parseTimestamp(text, out);
  } else if constexpr (InstanceOf<T, std::vector>) {
    return parseList(text, out);
  } else {
    return parseJSON(text, out);
  }
}

// The `T` of an `OmitEmpty<T>`, and any other type itself.
template <class T>
struct Unwrapped {
  using type = T;
};

template <class T>
struct Unwrapped<OmitEmpty<T>> {
  using type = T;
};

// Writes a member of a record whose column holds `text`, as json::write would write the record that parseColumn read.
// Text and JSON are the column as it stands, so only the other members are built.
template <class T>
bool writeColumn(json::Writer& out, std::string_view name, std::string_view text, const T& initial) {
  using Bare = typename Unwrapped<T>::type;
  constexpr bool kOmittable = InstanceOf<T, OmitEmpty>;
  if constexpr (std::same_as<Bare, std::string> || std::same_as<Bare, json::Raw>) {
    if (kOmittable && text.empty()) return true;
    out.plainKey(name);
    if constexpr (std::same_as<Bare, std::string>) {
      out.string(text);
    } else {
      out.raw(text.empty() ? std::string_view("null") : text);
    }
  } else if (std::same_as<T, Time> && isUTCTimestamp(text)) {
    out.plainKey(name);
    writeUTCTimestamp(out, text);
  } else {
    T value = initial;
    if (!parseColumn(text, value)) return false;
    if (json::detail::omitted(value)) return true;
    out.plainKey(name);
    json::write(out, value);
  }
  return true;
}

}  // namespace detail

class Rows {
 public:
  // Takes ownership.
  explicit Rows(pg_result* result);

  // The result of a statement that was not sent: no rows, no columns, nothing changed.
  Rows() : Rows(nullptr) {}

  int size() const;

  // How many rows an INSERT, UPDATE or DELETE changed.
  int64_t affected() const;

  template <class T>
  Result<std::vector<T>> all() const {
    std::vector<T> values(static_cast<size_t>(size()));
    TRY(readInto(values.data(), size()));
    return values;
  }

  // The first row, or the no-rows error.
  template <class T>
  Result<T> one() const {
    if (size() == 0) return errNoRows();
    T value{};
    TRY(readInto(&value, 1));
    return value;
  }

  // The first row, if there is one.
  template <class T>
  Result<std::optional<T>> optional() const {
    if (size() == 0) return std::optional<T>();
    return std::optional<T>(TRY(one<T>()));
  }

  // The first `count` rows as the JSON array that json::encode(all<T>()) would be, in reverse order if asked, without
  // building any `T`: a list that is only passed on costs no copy of each text.
  template <Record T>
    requires(!requires(const T& record) { record.begin(); })
  Result<json::Written> array(int count, bool reversed = false) const {
    static const T initial{};
    const auto column_of = TRY(columnsOf<T>());
    json::Writer out;
    {
      // What the rows hold, with room for the names of the members and for escapes, is seldom far off; the first
      // row alone can be, when it is one long message among short ones.
      constexpr size_t kBytesPerMember = 24;
      size_t bytes = 0;
      for (int row = 0; row < count; ++row) bytes += rowBytes(row) + kMemberCount<T> * kBytesPerMember;
      out.reserve(bytes * 9 / 8);
    }
    out.beginArray();
    for (int written = 0; written < count; ++written) {
      const int row = reversed ? count - 1 - written : written;
      out.beginObject();
      size_t index = 0;
      int failed = -1;
      anyMember<T>([&](std::string_view name, auto member) {
        const int column = column_of[index++];
        const auto text = column < 0 ? std::nullopt : cell(row, column);
        if (text) {
          if (!detail::writeColumn(out, name, *text, initial.*member)) failed = column;
        } else if (!json::detail::omitted(initial.*member)) {
          out.plainKey(name);
          json::write(out, initial.*member);
        }
        return failed >= 0;
      });
      if (failed >= 0) return unreadable(failed);
      out.endObject();
    }
    out.endArray();
    return json::Written(std::move(out));
  }

 private:
  int columns() const;
  std::string_view columnName(int column) const;
  std::optional<std::string_view> cell(int row, int column) const;
  size_t rowBytes(int row) const;  // of the texts of all its columns
  Failure unreadable(int column) const;
  static Failure wrongColumnCount();

  template <class T>
  bool readCell(int row, int column, T& out) const {
    const auto text = cell(row, column);
    return !text || detail::parseColumn(*text, out);
  }

  // Fills one column of all `count` values at a time, so that each name is looked up once.
  template <class T>
  Result<> readInto(T* values, int count) const {
    if (count == 0) return {};
    if constexpr (InstanceOf<T, std::tuple>) {
      if (columns() != std::tuple_size_v<T>) return wrongColumnCount();
    } else if constexpr (!Record<T>) {
      if (columns() != 1) return wrongColumnCount();
    }
    for (int column = 0; column < columns(); ++column) {
      const auto fill = [&](auto part_of) {
        for (int row = 0; row < count; ++row) {
          if (!readCell(row, column, part_of(values[row]))) return false;
        }
        return true;
      };
      if (!fillColumn<T>(column, fill)) return unreadable(column);
    }
    return {};
  }

  // For each member of `T` in order, the column that holds it, or -1 for none. As for reading, a column without a
  // member is an error, and of two columns of the same name the last counts.
  template <Record T>
  Result<std::array<int, kMemberCount<T>>> columnsOf() const {
    std::array<int, kMemberCount<T>> column_of;
    column_of.fill(-1);
    for (int column = 0; column < columns(); ++column) {
      const std::string_view wanted = columnName(column);
      size_t index = 0;
      const bool found = anyMember<T>([&](std::string_view name, auto) {
        if (name == wanted) column_of[index] = column;
        ++index;
        return name == wanted;
      });
      if (!found) return unreadable(column);
    }
    return column_of;
  }

  // Calls `fill` with a function that picks, from a `T`, the part that belongs to `column`.
  template <class T, class Fill>
  bool fillColumn(int column, const Fill& fill) const {
    if constexpr (Record<T>) {
      const std::string_view wanted = columnName(column);
      return anyMember<T>([&](std::string_view name, auto member) {
        return name == wanted && fill([member](T& record) -> auto& { return record.*member; });
      });
    } else if constexpr (InstanceOf<T, std::tuple>) {
      return [&]<int... Index>(std::integer_sequence<int, Index...>) {
        return ((Index == column && fill([](T& tuple) -> auto& { return std::get<Index>(tuple); })) || ...);
      }(std::make_integer_sequence<int, std::tuple_size_v<T>>());
    } else {
      return fill([](T& value) -> T& { return value; });
    }
  }

  std::unique_ptr<pg_result, void (*)(pg_result*)> result_;
};

}  // namespace parlivox::pg
