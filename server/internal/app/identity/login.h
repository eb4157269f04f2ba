// People log in and out; every member can ask who it is.
#pragma once

#include "core/handler.h"

namespace parlivox {

// Opens a person's session on a device in place of any earlier one, and gives its token. `account_id` is the login
// account when the session comes from switching organisation. Deferred statements of `tx`.
std::string replaceSession(Transaction& tx, std::string_view user_id, std::string_view device_id,
    std::string_view account_id = "");

void registerLogin(Router& open, Router& authenticated);

}  // namespace parlivox
