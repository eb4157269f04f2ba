// Secure inputs: an agent asks a person for one secret, which reaches its broker sealed, past both model and server.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerSecureInputs(Router& authenticated);

// Expires the unclaimed ones that are past their deadline. Credential forms expire with their authorization instead.
Result<> expireSecureInputs(const Querier& db);

}  // namespace parlivox
