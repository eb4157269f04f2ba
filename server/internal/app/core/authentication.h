// Who is calling, and whether they still may.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/handler.h"

namespace parlivox {

inline constexpr size_t kMaxDeviceIDBytes = 150;
inline constexpr Duration kSessionLifetime = 30 * 24h;

// The token of `Authorization: Bearer`, or of a "bearer." item among the WebSocket subprotocols, or empty.
std::string bearer(const Request& request);

// Whether a failure to identify a caller is ours, a fault, an outage or a caller who left, and so says nothing against
// the credentials: a client told that they are wrong would drop a token or doubt a password that still holds.
inline bool inconclusive(const Error& error) {
  return error.faulted() || error.unavailable() || error.cancelled();
}

// The member that a session token or an agent token belongs to. `device_id` counts for agents only.
// Fails for a paused agent too.
Result<Actor> authenticate(const App& app, const Querier& db, std::string_view token, std::string_view device_id);

// Forbidden unless the member is unchanged in organisation, kind and role, and its session or agent token is valid.
Result<> actorActive(const Querier& db, const Actor& caller);

// As `actorActive`; and once an agent has registered an instance, the caller must be that instance.
Result<> agentLease(const Querier& db, const Actor& caller);

// `agentLease` for many callers in one statement: whether each passes.
Result<std::vector<bool>> agentLeases(const Querier& db, std::span<const Actor* const> callers);

// As `agentLeases`, and for each caller that passes, when it stops passing unless something changes first: the end of
// its session, or infinity for an agent.
Result<std::vector<std::optional<Time>>> agentLeasesUntil(const Querier& db, std::span<const Actor* const> callers);

// The layer in front of the authenticated router: stores the `Actor` in the request's context and calls `next`, or
// refuses the request.
Response auth(App& app, Request& request, const http::Handler& next);

}  // namespace parlivox
