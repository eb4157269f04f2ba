#include "identity/bootstrap.h"

#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxSlugBytes = 100;
constexpr size_t kMaxNameBytes = 200;

}  // namespace

Result<> bootstrap(App& app, const Context& context, const FirstOrganization& first, IfExists if_exists) {
  if (!clean(first.slug, kMaxSlugBytes) || !clean(first.name, kMaxNameBytes) ||
      !clean(first.username, kMaxUsernameBytes) || !validPassword(first.password)) {
    return fault("BootstrapError", "bootstrap requires slug, name, username and a 12..72 byte password");
  }

  auto tx = TRY(begin(app, context));
  if (TRY(tx.exists("SELECT FROM orgs WHERE slug = $1", first.slug))) {
    if (if_exists == IfExists::fail) return fault("BootstrapError", "bootstrap organization already exists");
    return {};
  }
  const std::string password_hash = TRY(hashPassword(first.password));
  const std::string org_id = newID();
  tx.defer("INSERT INTO orgs (id, slug, name) VALUES ($1, $2, $3)", org_id, first.slug, first.name);
  tx.defer(R"sql(
      INSERT INTO users (id, org_id, username, display_name, kind, role, password_hash,
                         realtime_audio, video_input, video_output)
      VALUES ($1, $2, $3, $3, 'human', 'admin', $4, true, true, true))sql",
      newID(), org_id, first.username, password_hash);
  return tx.commit();
}

}  // namespace parlivox
