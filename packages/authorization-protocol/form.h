// The signed form through which an owner hands a credential to a host, and the envelope that it travels in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "authorization-protocol/host.h"
#include "authorization-protocol/permission.h"
#include "foundation/record.h"

namespace parlivox::authorization {

inline constexpr int64_t kFormProtocolVersion = 2;
inline constexpr std::string_view kFormLabel = "parlivox/credentialform/v2";
inline constexpr std::string_view kSecureInputContextPrefix = "parlivox/secureinput/v2:";

inline constexpr size_t kMaxFormTitleBytes = 200;
inline constexpr size_t kMaxFormTextBytes = 500;  // target and purpose

// The digest of the fields that a schema asks the owner for; empty for an unknown schema.
std::string schemaDigest(std::string_view schema);

struct SecureForm {
  int64_t protocol_version = 0;
  std::string id;
  std::string org_id;
  std::string agent_id;
  std::string owner_id;
  std::string host_id;
  int64_t key_version = 0;
  std::string authorization_session_id;
  std::string authorization_request_id;
  std::string invocation_id;
  std::string operation_digest;
  std::string conversation_id;
  std::string connection_id;
  int64_t credential_version = 0;
  std::string schema;
  std::string schema_digest;
  std::string title;
  std::string target;
  std::string purpose;
  std::string public_key;  // what the owner's client seals the credential for
  int64_t expires_unix = 0;
  std::string signature;  // the host's, over `signedBytes`

  // Whether it is well formed. Its parties, key, expiry and signature can only be judged against other records.
  bool valid() const;

  std::string signedBytes() const;

  // Whether it names this host in its present key version, and that key signed it.
  bool signedBy(const Host& host) const;

  // Whether it names this session, with the session's parties and conversation.
  bool belongsTo(const Session& session) const;

  // What sealing client and host bind an envelope to, so that it opens for this form alone.
  std::string context() const;
};
BOOST_DESCRIBE_STRUCT(SecureForm, (),
    (protocol_version, id, org_id, agent_id, owner_id, host_id, key_version, authorization_session_id,
        authorization_request_id, invocation_id, operation_digest, conversation_id, connection_id, credential_version,
        schema, schema_digest, title, target, purpose, public_key, expires_unix, signature))

// A sealed credential, in base64. The server never opens one.
struct Envelope {
  std::string public_key;
  std::string nonce;
  std::string ciphertext;

  // Whether its three parts decode to acceptable sizes.
  bool valid() const;

  bool operator==(const Envelope&) const = default;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (public_key, nonce, ciphertext))

}  // namespace parlivox::authorization
