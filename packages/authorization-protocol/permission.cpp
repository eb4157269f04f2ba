/*
 * Decides from their fields and the time passed in whether sessions and grants still hold. Whether
 * a request may change to a given state is not checked here.
 */
#include "authorization-protocol/permission.h"

namespace parlivox::authorization {

bool Session::openAt(Time now) const {
  return state == "active" && now < expires_at && now < idle_expires_at;
}

bool Session::boundTo(const Host& host) const {
  return host_id == host.id && key_version == host.key_version;
}

void Request::moveTo(std::string_view next_state) {
  state = next_state;
  ++version;
}

bool Grant::matches(const Session& session, const Request& request) const {
  const bool same_parties = org_id == session.org_id && owner_id == session.owner_id && agent_id == session.agent_id &&
                            host_id == session.host_id;
  const bool same_pairing = key_version == session.key_version && config_version == session.config_version;
  if (revoked || !same_parties || !same_pairing || operation_digest != request.operation_digest) return false;

  // A "once" grant serves its own request until `consumed_by` is set. A "persistent" one outlives
  // its session, but the checks above still end it at a new key or configuration version. An
  // unknown scope matches nothing.
  if (scope == "once") return request_id == request.id && consumed_by.empty();
  if (scope == "session") return authorization_session_id == session.id;
  return scope == "persistent";
}

}  // namespace parlivox::authorization
