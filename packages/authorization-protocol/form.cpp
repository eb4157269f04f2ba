/*
 * Checks credential forms and the sealed envelopes that answer them. `valid` judges a form by
 * itself, while `signedBy` and `belongsTo` compare it with a host and a session. `signedBytes` is
 * the base of both the signature check and `context`, so a changed field upsets the two together.
 */
#include "authorization-protocol/form.h"

#include "authorization-protocol/encoding.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox::authorization {
namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kMinCiphertextBytes = 17;
constexpr size_t kMaxCiphertextBytes = 16400;

bool filled(std::string_view text, size_t maximum) {
  return !text.empty() && text.size() <= maximum;
}

}  // namespace

// The schema's name is hashed along with its field names, so adding, renaming or reordering a
// field changes the digest, and forms carrying the old one stop being valid.
std::string schemaDigest(std::string_view schema) {
  if (schema == "otp") return hash(fields({schema, "value"}));
  if (schema == "api_key") return hash(fields({schema, "value", "save_connection"}));
  if (schema == "password_pair") return hash(fields({schema, "username", "password", "save_connection"}));
  return "";
}

bool SecureForm::valid() const {
  const bool identifiers = matchesIDPattern(id) && matchesIDPattern(authorization_session_id) &&
                           matchesIDPattern(authorization_request_id) && matchesIDPattern(invocation_id) &&
                           matchesIDPattern(connection_id) && matchesDigestPattern(operation_digest);
  const bool versions = protocol_version == kFormProtocolVersion && key_version > 0 && credential_version > 0;
  // An unknown schema has the digest "", which an empty `schema_digest` would equal; hence the
  // test for emptiness first.
  const bool known_schema = !schema_digest.empty() && schema_digest == schemaDigest(schema);
  const bool texts =
      filled(title, kMaxFormTitleBytes) && filled(target, kMaxFormTextBytes) && filled(purpose, kMaxFormTextBytes);
  return identifiers && versions && known_schema && texts;
}

// Covers each member but `signature`. The order is part of the format: signer and verifier must
// list the same fields alike, and a new member is unprotected until it is added here.
std::string SecureForm::signedBytes() const {
  // clang-format off
  return fields({kFormLabel, std::to_string(protocol_version), id, org_id, agent_id, owner_id, host_id,
                 std::to_string(key_version), authorization_session_id, authorization_request_id, invocation_id,
                 operation_digest, conversation_id, connection_id, std::to_string(credential_version), schema,
                 schema_digest, title, target, purpose, public_key, std::to_string(expires_unix)});
  // clang-format on
}

bool SecureForm::signedBy(const Host& host) const {
  // The key version is compared as well as the signature, so a form from an earlier pairing fails
  // even if the host kept its key.
  return host_id == host.id && key_version == host.key_version && verify(host.signing_key, signature, signedBytes());
}

bool SecureForm::belongsTo(const Session& session) const {
  return authorization_session_id == session.id && org_id == session.org_id && owner_id == session.owner_id &&
         agent_id == session.agent_id && host_id == session.host_id && conversation_id == session.conversation_id;
}

std::string SecureForm::context() const {
  return concat(kSecureInputContextPrefix, hash(signedBytes()));
}

// Equal bounds demand an exact size, here 32 bytes for the key and 12 for the nonce; the
// ciphertext may have 17 to 16400. The sizes are those after base64 decoding.
bool Envelope::valid() const {
  return encodedSize(public_key, kPublicKeyBytes, kPublicKeyBytes) && encodedSize(nonce, kNonceBytes, kNonceBytes) &&
         encodedSize(ciphertext, kMinCiphertextBytes, kMaxCiphertextBytes);
}

}  // namespace parlivox::authorization
