// The key of an agent's broker, which only an administrator can set: the agent's own credential must not suffice to
// ask a person for a secret.
#pragma once

#include <optional>
#include <string_view>

#include "authorization-protocol/broker.h"
#include "core/handler.h"

namespace parlivox {

// The agent's broker, if it has one.
Result<std::optional<authorization::Broker>> loadBroker(const Querier& db, std::string_view org_id,
    std::string_view agent_id);

// Both cancel the agent's unclaimed forms, of either kind, unless the key stays the same.
Result<Response> setSecureInputBroker(App& app, Request& request);
Result<Response> deleteSecureInputBroker(App& app, Request& request);

// 403 `untrusted_secure_broker`.
Failure untrustedBroker(std::string_view message);

}  // namespace parlivox
