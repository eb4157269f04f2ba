// The road of a permission: inside a session a host makes a request, the owner's consent leaves a grant, and the one
// use of an approved request is its execution.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authorization-protocol/host.h"
#include "authorization-protocol/operation.h"
#include "foundation/record.h"
#include "foundation/time.h"

namespace parlivox::authorization {

// Binds an agent's running instance, its host as currently paired, and its owner, for a limited time.
struct Session {
  std::string id;
  std::string org_id;  // the owner's
  std::string agent_id;
  std::string owner_id;
  std::string host_id;
  int64_t key_version = 0;
  std::string config_version;
  std::string conversation_id;
  std::string task_id;
  std::string thread_id;
  std::string runtime_id;
  std::string device_id;
  std::string instance_id;
  std::string state;  // "active", "closed" or "expired"
  Time created_at;
  Time expires_at;
  Time idle_expires_at;  // the only deadline that a renewal moves

  // Whether it is active and before both of its deadlines.
  bool openAt(Time now) const;

  // Whether it was made with this host under the host's present key.
  bool boundTo(const Host& host) const;
};
BOOST_DESCRIBE_STRUCT(Session, (),
    (id, org_id, agent_id, owner_id, host_id, key_version, config_version, conversation_id, task_id, thread_id,
        runtime_id, device_id, instance_id, state, created_at, expires_at, idle_expires_at))

// Asks permission for one invocation of one operation.
struct Request {
  std::string id;
  std::string authorization_session_id;
  std::string invocation_id;
  Operation operation;
  std::string operation_digest;
  std::vector<std::string> supported_scopes;
  std::string state;    // "pending", "approved", "denied", "cancelled" or "expired"
  int64_t version = 0;  // rises with every change of state
  Time expires_at;
  OmitEmpty<std::string> grant_id;
  OmitEmpty<std::string> client_decision_id;
  OmitEmpty<std::string> scope;

  // Whether it has not reached a final state.
  bool open() const { return state == "pending" || state == "approved"; }

  void moveTo(std::string_view next_state);
};
BOOST_DESCRIBE_STRUCT(Request, (),
    (id, authorization_session_id, invocation_id, operation, operation_digest, supported_scopes, state, version,
        expires_at, grant_id, client_decision_id, scope))

// What an owner allowed. It has no deadline of its own.
struct Grant {
  std::string id;
  std::string org_id;
  std::string owner_id;
  std::string agent_id;
  std::string host_id;
  int64_t key_version = 0;
  std::string config_version;
  std::string authorization_session_id;
  std::string request_id;
  Operation operation;
  std::string operation_digest;
  std::string scope;  // "once", "session" or "persistent"
  bool revoked = false;
  OmitEmpty<std::string> consumed_by;  // the invocation that used up a grant of scope "once"
  Time created_at;

  // Whether it covers this request in this session. The request's state and deadline are the caller's business.
  bool matches(const Session& session, const Request& request) const;
};
BOOST_DESCRIBE_STRUCT(Grant, (),
    (id, org_id, owner_id, agent_id, host_id, key_version, config_version, authorization_session_id, request_id,
        operation, operation_digest, scope, revoked, consumed_by, created_at))

struct Execution {
  std::string id;  // the request's invocation
  std::string request_id;
  std::string authorization_session_id;
  std::string operation_digest;
  std::string grant_id;
  std::string state;  // "running", "succeeded", "failed", "unknown" or "cancelled"
  Time started_at;
  OmitNull<Time> completed_at;
  OmitEmpty<std::string> result_code;
};
BOOST_DESCRIBE_STRUCT(Execution, (),
    (id, request_id, authorization_session_id, operation_digest, grant_id, state, started_at, completed_at,
        result_code))

}  // namespace parlivox::authorization
