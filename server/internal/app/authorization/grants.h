// Grants: what an owner's consent leaves behind, until it is used up or revoked.
#pragma once

#include <optional>
#include <string>

#include "authorization-protocol/permission.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::Grant> kAuthorizationGrants{"authorization_grants"};

// Stores the grant of a request that its owner has just allowed, and gives its id.
std::string createGrant(Transaction& tx, const az::Session& session, const az::Request& request);

// The standing grant that covers a new request; of several, the one with the lowest id.
Result<std::optional<az::Grant>> azFindGrant(const Querier& tx, const az::Session& session, const az::Request& request);

// The grant that approved a request. Refuses with 409 `authorization_revoked` when it covers the request no longer.
Result<az::Grant> requireGrant(const Querier& tx, const az::Session& session, const az::Request& request);

Result<az::Grant> azRevokeGrant(const AzCall& call);
Result<json::Raw> azGrants(const AzCall& call);

}  // namespace parlivox
