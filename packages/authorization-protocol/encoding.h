// What the server and every credential host must compute byte for byte alike. See docs/credential-protocol.md.
//
// The whole library is pure: no database, no clock, no input or output. Digests are `hash` of foundation/crypto.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace parlivox::authorization {

// Signed material begins with a label, so that a signature made for one purpose is worthless for another.
inline constexpr std::string_view kHostRequestLabel = "parlivox/host-request-sign/v1";

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;

Failure errInvalidProtocol();

// Exactly 32, and exactly 64, lower-case hexadecimal characters.
bool matchesIDPattern(std::string_view text);
bool matchesDigestPattern(std::string_view text);

// Standard padded base64, as the protocol reads all of it: line breaks inside are passed over.
std::optional<std::string> decodeBase64(std::string_view text);

// Whether the text is standard padded base64 of `minimum` to `maximum` bytes.
bool encodedSize(std::string_view text, size_t minimum, size_t maximum);

// Each text as its length in bytes, a colon and itself: ab, an empty text and xyz give 2:ab0:3:xyz.
std::string fields(std::initializer_list<std::string_view> texts);

// The first JSON value of a body without white space, with keys in byte order, escapes normalised and numbers as
// they were written.
Result<std::string> canonical(std::string_view body);

// What a host's signature of a request covers.
struct HostRequest {
  std::string_view org_id;  // the host's, also when the owner belongs to another organisation
  std::string_view agent_id;
  std::string_view host_id;
  int64_t key_version = 0;
  std::string_view method;
  std::string_view path;  // percent-decoded and without the query
  std::string_view body;  // as sent; an empty one counts as {}
};

// Fails when the body has no canonical form.
Result<std::string> signedBytes(const HostRequest& request);

// Pure Ed25519, with key and signature in standard padded base64.
bool verify(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace parlivox::authorization
