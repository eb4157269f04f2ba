// One login that a host keeps for an owner. The server knows its alias and its state, never the credential.
#pragma once

#include <cstdint>
#include <string>

#include "authorization-protocol/operation.h"
#include "authorization-protocol/permission.h"
#include "foundation/record.h"

namespace parlivox::authorization {

struct Connection {
  OmitEmpty<std::string> conversation_id;
  std::string id;
  std::string org_id;  // the owner's
  std::string owner_id;
  std::string agent_id;
  std::string host_id;
  int64_t key_version = 0;
  std::string alias;
  std::string provider;
  std::string state;               // "disconnected", "auth_pending", "active", "reauth_required" or "revoked"
  int64_t credential_version = 0;  // rises when the credential is no longer the one that requests were made for
  bool saved = false;              // the host keeps the credential stored
  std::string cleanup_state;       // "none", "pending" or "confirmed"
  std::string provider_revocation;

  bool revoked() const { return state == "revoked"; }

  // Whether it has the session's owner, agent and host.
  bool belongsTo(const Session& session) const;

  // What an operation on the present credential carries as its `resource_version`.
  std::string resourceVersion() const;

  // Whether the operation is aimed at this connection's present credential, with an action that its provider offers.
  bool serves(const Operation& operation) const;
};
BOOST_DESCRIBE_STRUCT(Connection, (),
    (conversation_id, id, org_id, owner_id, agent_id, host_id, key_version, alias, provider, state, credential_version,
        saved, cleanup_state, provider_revocation))

bool knownProvider(std::string_view provider);

}  // namespace parlivox::authorization
