// Pairing and revoking credential hosts, and the guard of every request that must come from one.
#pragma once

#include "authorization-protocol/host.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::Host> kCredentialHosts{"credential_hosts"};

Failure untrustedHost();

// The host that signed this request: not revoked, and bound to the calling agent. Refuses a person with 403
// `host_required` and everything else with 403 `untrusted_host`, without saying why.
Result<az::Host> azHost(const AzCall& call);

// As `azHost`, and it must be this one.
Result<az::Host> azHost(const AzCall& call, std::string_view host_id);

Result<az::Host> azPairHost(const AzCall& call);
Result<az::Host> azRevokeHost(const AzCall& call);
Result<json::Raw> azHosts(const AzCall& call);

}  // namespace parlivox
