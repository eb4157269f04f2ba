// Credential connections: the host creates them and reports on them, and the owner can cut them off.
#pragma once

#include <string_view>

#include "authorization-protocol/connection.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::Connection> kCredentialConnections{"credential_connections"};

// The connection, for its owner or its agent. Anyone else is refused with 403 `connection_forbidden`.
Result<az::Connection> azConnection(const AzCall& call, std::string_view id);

Result<az::Connection> azCreateConnection(const AzCall& call);
Result<az::Connection> azConnectionAction(const AzCall& call);
Result<json::Raw> azConnections(const AzCall& call);

}  // namespace parlivox
