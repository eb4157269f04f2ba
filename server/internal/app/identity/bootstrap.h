// Creates an organisation with its first administrator, which a fresh installation has nobody else to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"

namespace parlivox {

struct FirstOrganization {
  std::string slug;
  std::string name;
  std::string username;
  std::string password;
};

// What to do when an organisation has the slug already. It is never changed.
enum class IfExists { succeed, fail };

// A value that the bootstrap refuses, and the rule that it breaks.
struct RefusedValue {
  std::string_view field;  // "slug", "name", "username" or "password"
  std::string rule;
};

// The first value that the bootstrap refuses before it touches the database, if any.
std::optional<RefusedValue> refusedValue(const FirstOrganization& first);

Result<> bootstrap(App& app, const Context& context, const FirstOrganization& first, IfExists if_exists);

}  // namespace parlivox
