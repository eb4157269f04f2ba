/*
 * Checks the operation that an agent puts before its owner and condenses it into one digest.
 * Adapter and action must match as a pair in a fixed table, so "web" with "mail.read" fails
 * although both words occur there. Taking the digest does not check validity.
 */
#include "authorization-protocol/operation.h"

#include <array>

#include "authorization-protocol/encoding.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox::authorization {
namespace {

constexpr size_t kMaxDisplayBytes = 2000;

using AdapterAction = std::pair<std::string_view, std::string_view>;

constexpr auto kActions = std::to_array<AdapterAction>({
    {"mail", "mail.search"},
    {"mail", "mail.read"},
    {"web", "web.login"},
    {"file", "file.delete"},
    {"native", "system.authorize"},
    {"host", "host.operation"},
});

// The limit counts bytes, not characters. Line feeds may pass, carriage returns may not.
bool validDisplay(std::string_view display) {
  return !display.empty() && display.size() <= kMaxDisplayBytes && !hasNUL(display) && !display.contains('\r');
}

}  // namespace

bool Operation::valid() const {
  return matchesIDPattern(resource) && matchesDigestPattern(resource_version) &&
         matchesDigestPattern(constraints_digest) && validDisplay(display) &&
         contains(kActions, AdapterAction(adapter, action));
}

std::string Operation::digest() const {
  return hash(fields({adapter, action, resource, resource_version, constraints_digest, display}));
}

}  // namespace parlivox::authorization
