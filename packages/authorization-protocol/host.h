// A credential host: the program that holds the credentials which one agent may use, known by its signing key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/record.h"

namespace parlivox::authorization {

// What a host declares about itself when it is paired.
struct Capabilities {
  int64_t protocol_version = 0;
  std::string platform;
  std::vector<std::string> supported_scopes;
  bool credential_transport = false;
  std::string protected_storage;
  std::string file_operation_enforcement;
  bool host_approval = false;
  std::vector<std::string> native_auth_types;
  bool local_presence_required = false;

  // Whether such a host may pair at all.
  bool valid() const;

  // Whether it can receive credentials and keep them out of the agent's reach.
  bool holdsCredentials() const;
};
BOOST_DESCRIBE_STRUCT(Capabilities, (),
    (protocol_version, platform, supported_scopes, credential_transport, protected_storage, file_operation_enforcement,
        host_approval, native_auth_types, local_presence_required))

struct Host {
  std::string id;
  std::string org_id;
  std::string agent_id;
  std::string name;
  std::string signing_key;  // Ed25519, in base64
  std::string fingerprint;  // the digest of the key's bytes
  int64_t key_version = 0;  // rises with every pairing, which makes everything bound to the previous one stale
  std::string config_version;
  Capabilities capabilities;
  bool revoked = false;
};
BOOST_DESCRIBE_STRUCT(Host, (),
    (id, org_id, agent_id, name, signing_key, fingerprint, key_version, config_version, capabilities, revoked))

// Whether the host's capabilities let it carry out operations of this adapter.
bool hostSupportsAdapter(const Host& host, std::string_view adapter);

}  // namespace parlivox::authorization
