/*
 * Turns protocol values into exact bytes and checks signatures over them. `signedBytes` reduces a
 * request's body to canonical form, hashes it and joins the digest with the other parts through
 * `fields`; `verify` then decodes key and signature and tests them against such bytes.
 */
#include "authorization-protocol/encoding.h"

#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace parlivox::authorization {

Failure errInvalidProtocol() {
  return fault("authorization::InvalidProtocol", "invalid authorization protocol");
}

bool matchesIDPattern(std::string_view text) {
  return isLowerHex(text, kIDLength);
}

bool matchesDigestPattern(std::string_view text) {
  return isLowerHex(text, kDigestLength);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  return fromBase64(text, Base64::standard, LineBreaks::skipped);
}

bool encodedSize(std::string_view text, size_t minimum, size_t maximum) {
  const auto bytes = decodeBase64(text);
  return bytes && bytes->size() >= minimum && bytes->size() <= maximum;
}

// The lengths keep neighbours apart: a and bc give 1:a2:bc, ab and c give 2:ab1:c, where plain
// joining would give abc for both.
std::string fields(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (const std::string_view text : texts) out += concat(std::to_string(text.size()), ":", text);
  return out;
}

Result<std::string> canonical(std::string_view body) {
  json::Reader in(body);
  auto normal = json::normalize(in, json::Numbers::literal);
  if (!normal) return errInvalidProtocol();
  return *std::move(normal);
}

Result<std::string> signedBytes(const HostRequest& request) {
  // Hashing the canonical form lets white space and key order differ between sender and signer
  // without breaking the signature.
  const std::string body = TRY(canonical(request.body.empty() ? "{}" : request.body));
  return fields({kHostRequestLabel, request.org_id, request.agent_id, request.host_id,
      std::to_string(request.key_version), request.method, request.path, hash(body)});
}

bool verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  // Text that does not decode, or decodes to another size, counts as a failed verification and
  // never reaches the Ed25519 routine.
  const auto key_bytes = decodeBase64(public_key);
  const auto signature_bytes = decodeBase64(signature);
  return key_bytes && key_bytes->size() == kPublicKeyBytes && signature_bytes &&
         signature_bytes->size() == kSignatureBytes && verifyEd25519(*key_bytes, *signature_bytes, message);
}

}  // namespace parlivox::authorization
