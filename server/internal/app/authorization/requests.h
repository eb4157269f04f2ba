// Requests for permission: a host asks, and the owner allows or denies, unless a standing grant has answered already.
#pragma once

#include <string_view>

#include "authorization/sessions.h"

namespace parlivox {

inline constexpr DocumentTable<az::Request> kAuthorizationRequests{"authorization_requests"};

struct RequestInSession {
  az::Request request;
  az::Session session;
};
BOOST_DESCRIBE_STRUCT(RequestInSession, (), (request, session))

// False for an action that the operator has switched off.
bool authorizationActionEnabled(const App& app, std::string_view action);

// Whether the operation is valid and its action enabled.
bool azAllowed(const App& app, const az::Operation& operation);

// A request, behind the guard of its session. One that is still pending past its deadline expires here.
Result<RequestInSession> azRequest(const AzCall& call, std::string_view id, SessionNeed need);

// Refuses with 409 `authorization_required` unless the request is approved, in time, and its action still enabled.
Result<> requireApproval(const App& app, const az::Request& request);

// Refuses with 403 `host_capability_unavailable` unless the host can carry the operation out.
Result<> requireCapability(const az::Host& host, const az::Operation& operation);

Failure authorizationRequired();
Failure requestTerminal();

Result<az::Request> azCreateRequest(const AzCall& call);
Result<RequestInSession> azReadRequest(const AzCall& call);
Result<az::Request> azDecision(const AzCall& call);
Result<az::Request> azCancel(const AzCall& call);

}  // namespace parlivox
