/*
 * Wraps OpenSSL and crypt for random identifiers, SHA-256, HMAC, Ed25519 and bcrypt. sha256 and
 * hmacSHA256 give 32 raw bytes, while hash and Hasher give 64 hex digits, so the two forms never
 * compare equal. A failing hash or random primitive throws through `require`; a signature or
 * password that does not verify is an ordinary false.
 */
#include "foundation/crypto.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "foundation/encoding.h"

namespace parlivox {
namespace {

constexpr size_t kSHA256Bytes = 32;
constexpr const char* kBcryptPrefix = "$2b$";
// Each step doubles the work: 10 means 2^10 = 1024 rounds.
constexpr unsigned long kBcryptCost = 10;

void require(bool succeeded) {
  if (!succeeded) throw std::runtime_error("cryptographic primitive failed");
}

// An empty view may hold a null pointer, so a valid one stands in for it.
const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.empty() ? "" : text.data());
}

unsigned char* bufferOf(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// Fetched once: looking the algorithm up costs more than hashing a token.
const EVP_MD* sha256Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  require(RAND_bytes(bufferOf(bytes), static_cast<int>(count)) == 1);
  return bytes;
}

// `setting` is either a fresh salt or a whole stored hash, from which crypt_r takes scheme, cost
// and salt. Hashing and checking both pass through here, so they treat long passwords and NUL
// bytes alike.
std::optional<std::string> bcrypt(std::string_view password, const char* setting) {
  if (password.size() > kMaxPasswordBytes) return std::nullopt;  // bcrypt would ignore the rest
  // crypt_r stops at NUL. 0xFF never occurs in UTF-8, so it can stand in without a collision.
  std::string phrase(password);
  std::ranges::replace(phrase, '\0', '\xFF');
  // make_unique zeroes the structure, as crypt_r needs before its first use.
  const auto state = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(phrase.c_str(), setting, state.get());
  // crypt_r can report failure by a string that starts with '*' instead of by null.
  if (hashed == nullptr || hashed[0] == '*') return std::nullopt;
  return hashed;
}

}  // namespace

// A byte becomes two hex digits, hence half the length.
std::string newID() {
  return toHex(randomBytes(kIDLength / 2));
}

std::string secret() {
  return newID() + newID();
}

std::string sha256(std::string_view bytes) {
  std::string digest(kSHA256Bytes, '\0');
  require(EVP_Digest(bytesOf(bytes), bytes.size(), bufferOf(digest), nullptr, sha256Algorithm(), nullptr) == 1);
  return digest;
}

std::string hash(std::string_view bytes) {
  return toHex(sha256(bytes));
}

Hasher::Hasher() : state_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  require(state_ && EVP_DigestInit_ex(state_.get(), sha256Algorithm(), nullptr) == 1);
}

void Hasher::add(std::string_view bytes) {
  require(EVP_DigestUpdate(state_.get(), bytesOf(bytes), bytes.size()) == 1);
}

// Call it once and last: the state takes no more bytes until it is initialised anew, which only
// the constructor does.
std::string Hasher::finish() {
  std::string digest(kSHA256Bytes, '\0');
  require(EVP_DigestFinal_ex(state_.get(), bufferOf(digest), nullptr) == 1);
  return toHex(digest);
}

std::string hmacSHA256(std::string_view key, std::string_view message) {
  std::string digest(kSHA256Bytes, '\0');
  require(HMAC(sha256Algorithm(), bytesOf(key), static_cast<int>(key.size()), bytesOf(message), message.size(),
              bufferOf(digest), nullptr) != nullptr);
  return digest;
}

// Different lengths are told apart at once. For equal lengths, the time taken does not show where
// the first difference lies.
bool constantTimeEqual(std::string_view left, std::string_view right) {
  return left.size() == right.size() && CRYPTO_memcmp(bytesOf(left), bytesOf(right), left.size()) == 0;
}

bool verifyEd25519(std::string_view public_key, std::string_view signature, std::string_view message) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(public_key), public_key.size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> state(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null, and needs the whole message in one call. A
  // public key of the wrong length leaves `key` null and so gives false.
  const bool verified =
      key && state && EVP_DigestVerifyInit(state.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(state.get(), bytesOf(signature), signature.size(), bytesOf(message), message.size()) == 1;
  ERR_clear_error();  // the queue belongs to the thread, and would outlive this call
  return verified;
}

bool validPassword(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes;
}

Result<std::string> hashPassword(std::string_view password) {
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // With no random bytes passed in, the library draws the salt from the system's own source.
  if (crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, nullptr, 0, setting.data(), setting.size()) == nullptr) {
    return systemFault("generate salt");
  }
  auto hashed = bcrypt(password, setting.data());
  if (!hashed) return fault("PasswordError", "password cannot be hashed");
  return *std::move(hashed);
}

bool checkPassword(std::string_view password, const std::string& password_hash) {
  if (!password_hash.starts_with("$2")) return false;  // crypt_r would try any scheme that it knows
  // The stored hash serves as the setting, so one made with another cost can still be checked.
  const auto hashed = bcrypt(password, password_hash.c_str());
  return hashed && constantTimeEqual(*hashed, password_hash);
}

}  // namespace parlivox
