// Records: plain structs that BOOST_DESCRIBE_STRUCT describes once, for JSON and for database rows.
//
// Members are named as their JSON keys and written in the order described, those of described bases first.
// A key that is a C++ keyword takes a trailing underscore.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

namespace parlivox {

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

// A member that is left out of JSON while it is empty, zero or false. Otherwise it behaves as the `T` it is.
template <class T>
struct OmitEmpty : T {
  using T::T;
  using T::operator=;
  OmitEmpty() = default;
  OmitEmpty(T value) : T(std::move(value)) {}
};

template <class T>
  requires std::is_arithmetic_v<T>
struct OmitEmpty<T> {
  OmitEmpty(T initial = {}) : value(initial) {}
  operator T&() { return value; }
  operator const T&() const { return value; }

  T value;
};

// An optional member that is left out of JSON while it has no value, where a plain `std::optional` writes null.
template <class T>
using OmitNull = OmitEmpty<std::optional<T>>;

// An optional member that JSON which does not fit `T` leaves without a value instead of failing to read: for a document
// that a row keeps beside its columns, which may be older than the code that reads it. Otherwise a `std::optional`.
template <class T>
struct IfReadable : std::optional<T> {
  IfReadable() = default;
  IfReadable(std::optional<T> value) : std::optional<T>(std::move(value)) {}
};

// A member of an input that tells all three apart: absent, null, and a value.
template <class T>
struct Nullable {
  bool present = false;
  std::optional<T> value;
};

namespace detail {

template <class T, template <class...> class Template>
inline constexpr bool is_instance = false;

template <template <class...> class Template, class... Arguments>
inline constexpr bool is_instance<Template<Arguments...>, Template> = true;

constexpr std::string_view keyOf(std::string_view member) {
  return member.substr(0, member.size() - (member.ends_with('_') ? 1 : 0));
}

template <class Member>
inline constexpr std::string_view key_of = keyOf(Member::name);

template <template <class...> class List, class... Members, class Visit>
bool anyMember(List<Members...>, Visit& visit) {
  return (visit(key_of<Members>, Members::pointer) || ...);
}

}  // namespace detail

template <class T, template <class...> class Template>
concept InstanceOf = detail::is_instance<T, Template>;

// The `T` inside an `OmitEmpty<T>`.
template <class T>
T& unwrapped(OmitEmpty<T>& wrapper) {
  return wrapper;
}

template <class T>
const T& unwrapped(const OmitEmpty<T>& wrapper) {
  return wrapper;
}

namespace detail {

template <Record T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

}  // namespace detail

// Calls `visit(name, pointer to member)` for each member in order until it returns true, and says whether it did.
template <Record T, class Visit>
bool anyMember(Visit visit) {
  return detail::anyMember(detail::Members<T>(), visit);
}

// How many members `anyMember` can visit.
template <Record T>
inline constexpr size_t kMemberCount = boost::mp11::mp_size<detail::Members<T>>::value;

}  // namespace parlivox
