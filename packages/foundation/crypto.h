// Digests, signatures, password hashes and random identifiers, on OpenSSL and libxcrypt.
//
// Only exhaustion makes the primitives fail. They throw then, which aborts the task that called them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.h"

struct evp_md_ctx_st;

namespace parlivox {

inline constexpr size_t kIDLength = 32;
inline constexpr size_t kDigestLength = 64;

// A fresh identifier: 32 hexadecimal characters.
std::string newID();

// A fresh token: 64 hexadecimal characters.
std::string secret();

// SHA-256 as 32 bytes, and as 64 hexadecimal characters. Secrets are stored and looked up only through `hash`.
std::string sha256(std::string_view bytes);
std::string hash(std::string_view bytes);

// SHA-256 of content that arrives in pieces.
class Hasher {
 public:
  Hasher();

  void add(std::string_view bytes);

  // The digest in hexadecimal. The hasher is spent afterwards.
  std::string finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> state_;
};

// 32 bytes.
std::string hmacSHA256(std::string_view key, std::string_view message);

// Takes a time that depends on the lengths alone.
bool constantTimeEqual(std::string_view left, std::string_view right);

// Key and signature are raw bytes.
bool verifyEd25519(std::string_view public_key, std::string_view signature, std::string_view message);

inline constexpr size_t kMinPasswordBytes = 12;
inline constexpr size_t kMaxPasswordBytes = 72;

// Whether a new password has an acceptable length.
bool validPassword(std::string_view password);

// bcrypt. Both take tens of milliseconds.
Result<std::string> hashPassword(std::string_view password);
bool checkPassword(std::string_view password, const std::string& password_hash);

}  // namespace parlivox
