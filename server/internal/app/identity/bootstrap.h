// Creates an organisation with its first administrator, which a fresh installation has nobody else to do.
#pragma once

#include <string>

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

Result<> bootstrap(App& app, const Context& context, const FirstOrganization& first, IfExists if_exists);

}  // namespace parlivox
