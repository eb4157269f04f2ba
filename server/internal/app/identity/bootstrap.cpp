/*
 * Creates an organisation and its first human administrator in one transaction, so neither is
 * stored without the other. `bootstrap` runs `refusedValue` itself, so a caller needs that
 * function only to learn which value was refused and why.
 */
#include "identity/bootstrap.h"

#include <fmt/format.h>

#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxSlugBytes = 100;
constexpr size_t kMaxNameBytes = 200;

std::string cleanRule(size_t max_bytes) {
  return fmt::format("must not be blank, longer than {} bytes, or hold NUL", max_bytes);
}

}  // namespace

// Checks run in the order slug, name, username, password and stop at the first refusal. A blank
// slug with an 11 byte password therefore reports only the slug.
std::optional<RefusedValue> refusedValue(const FirstOrganization& first) {
  if (!clean(first.slug, kMaxSlugBytes)) return RefusedValue{"slug", cleanRule(kMaxSlugBytes)};
  if (!clean(first.name, kMaxNameBytes)) return RefusedValue{"name", cleanRule(kMaxNameBytes)};
  if (!clean(first.username, kMaxUsernameBytes)) return RefusedValue{"username", cleanRule(kMaxUsernameBytes)};
  if (!validPassword(first.password)) {
    return RefusedValue{"password", fmt::format("must be {} to {} bytes long", kMinPasswordBytes, kMaxPasswordBytes)};
  }
  return std::nullopt;
}

Result<> bootstrap(App& app, const Context& context, const FirstOrganization& first, IfExists if_exists) {
  if (refusedValue(first)) {
    return fault("BootstrapError", "bootstrap requires slug, name, username and a 12..72 byte password");
  }

  auto tx = TRY(begin(app, context));
  // Success for an existing slug means only that the organisation is there. The given name,
  // username and password are not compared with what is stored.
  if (TRY(tx.exists("SELECT FROM orgs WHERE slug = $1", first.slug))) {
    if (if_exists == IfExists::fail) return fault("BootstrapError", "bootstrap organization already exists");
    return {};
  }
  const std::string password_hash = TRY(hashPassword(first.password));
  const std::string org_id = newID();
  tx.defer("INSERT INTO orgs (id, slug, name) VALUES ($1, $2, $3)", org_id, first.slug, first.name);
  // `$3` fills two columns: the username also becomes the display name.
  tx.defer(R"sql(
      INSERT INTO users (id, org_id, username, display_name, kind, role, password_hash,
                         realtime_audio, video_input, video_output)
      VALUES ($1, $2, $3, $3, 'human', 'admin', $4, true, true, true))sql",
      newID(), org_id, first.username, password_hash);
  return tx.commit();
}

}  // namespace parlivox
