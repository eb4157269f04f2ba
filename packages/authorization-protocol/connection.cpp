/*
 * Ties operations to one connection: an operation must carry the connection's id, a digest of its
 * present credential version, and an action listed for its provider.
 */
#include "authorization-protocol/connection.h"

#include <algorithm>
#include <array>

#include "authorization-protocol/encoding.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox::authorization {
namespace {

struct ProviderAction {
  std::string_view provider;
  std::string_view adapter;
  std::string_view action;

  bool operator==(const ProviderAction&) const = default;
};

// The only list of providers: `serves` needs a whole row to match, `knownProvider` just the first
// column.
constexpr auto kProviderActionPairs = std::to_array<ProviderAction>({
    {"imap", "mail", "mail.search"},
    {"imap", "mail", "mail.read"},
    {"dalvo-web", "web", "web.login"},
});

}  // namespace

bool Connection::belongsTo(const Session& session) const {
  return owner_id == session.owner_id && agent_id == session.agent_id && host_id == session.host_id;
}

// Raising `credential_version` from 3 to 4 changes the hashed text from ...1:3 to ...1:4, so
// operations made for the old credential no longer match in `serves`.
std::string Connection::resourceVersion() const {
  return hash(fields({id, std::to_string(credential_version)}));
}

bool Connection::serves(const Operation& operation) const {
  return operation.resource == id && operation.resource_version == resourceVersion() &&
         contains(kProviderActionPairs, ProviderAction{provider, operation.adapter, operation.action});
}

bool knownProvider(std::string_view provider) {
  return std::ranges::find(kProviderActionPairs, provider, &ProviderAction::provider) != kProviderActionPairs.end();
}

}  // namespace parlivox::authorization
