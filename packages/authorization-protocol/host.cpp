/*
 * Judges what a host declares about itself: `valid` accepts only known values, and
 * `hostSupportsAdapter` derives from them which adapters the host can serve.
 */
#include "authorization-protocol/host.h"

#include <algorithm>

#include "foundation/text.h"

namespace parlivox::authorization {
namespace {

constexpr std::string_view kIsolatedAccount = "isolated-account";
constexpr std::string_view kProtectedServiceOnly = "protected-service-only";

// "once" is compulsory and no scope may repeat: once with session passes, session alone fails, and
// once twice fails because its count is 2.
bool validScopes(const std::vector<std::string>& scopes) {
  const auto known_and_single = [&](const std::string& scope) {
    return oneOf(scope, {"once", "session", "persistent"}) && std::ranges::count(scopes, scope) == 1;
  };
  return contains(scopes, "once") && std::ranges::all_of(scopes, known_and_single);
}

}  // namespace

bool Capabilities::valid() const {
  return protocol_version == 1 && oneOf(platform, {"windows", "darwin", "linux"}) && validScopes(supported_scopes) &&
         oneOf(protected_storage, {kIsolatedAccount, "unverified"}) &&
         oneOf(file_operation_enforcement, {kProtectedServiceOnly, "unavailable"}) && native_auth_types.empty() &&
         local_presence_required;
}

bool Capabilities::holdsCredentials() const {
  return credential_transport && protected_storage == kIsolatedAccount;
}

// Mail and web need credential transport as well as isolated storage; file needs the storage and
// enforced file operations, but no transport. An unknown adapter falls through to the last line
// and gets false. `revoked` is not looked at here.
bool hostSupportsAdapter(const Host& host, std::string_view adapter) {
  const Capabilities& declared = host.capabilities;
  if (oneOf(adapter, {"mail", "web"})) return declared.holdsCredentials();
  if (adapter == "file") {
    return declared.protected_storage == kIsolatedAccount &&
           declared.file_operation_enforcement == kProtectedServiceOnly;
  }
  return adapter == "host" && declared.host_approval;
}

}  // namespace parlivox::authorization
