/*
 * Runs the listed SQL scripts one after another in a single transaction, once the file directory
 * exists. An advisory lock, taken before the first script, makes processes that start together
 * against one database take turns. The first script that fails ends the run with its name in the
 * error, and because the commit comes last, nothing of the scripts before it is kept.
 */
#include "migrations/migrate.h"

#include <array>

#include "foundation/directory.h"
#include "foundation/text.h"

namespace parlivox {

// Defined by the build.
std::string_view migrationScript(std::string_view name);

namespace {

// The lock excludes only sessions that ask for the same number, so processes that share a database
// must agree on it.
constexpr int64_t kMigrationLockKey = 847203;

// Each script runs after those whose tables it changes, and the last moves the clock defaults of every table.
constexpr std::array kMigrationOrder{
    "instant.sql",
    "schema.sql",
    "features.sql",
    "receipts.sql",
    "deletion.sql",
    "onboarding.sql",
    "feedback.sql",
    "selftest.sql",
    "humans.sql",
    "file_media.sql",
    "organizations.sql",
    "reply_runtime.sql",
    "organization_management.sql",
    "notifications.sql",
    "iteration.sql",
    "round2.sql",
    "secure_inputs.sql",
    "terminal_history.sql",
    "management.sql",
    "management_conversations.sql",
    "merged_forward.sql",
    "activity.sql",
    "attachment_capabilities.sql",
    "employee_tiers.sql",
    "credential_authorization.sql",
    "mail_automation.sql",
    "weekly_usage.sql",
    "tokyo_retention.sql",
    "caller_changes.sql",
    "commit_markers.sql",
    "statement_time.sql",
};

}  // namespace

Result<> migrate(App& app, const Context& caller) {
  TRY(makePrivateDirectory(app.config.file_root));

  const Context context = caller.with(pg::Patience{App::kMigrationRoundTrip});
  auto tx = TRY(app.db.begin(context));
  // This form of lock belongs to the transaction: commit or rollback releases it, and no unlock is
  // needed.
  TRY(tx.exec("SELECT pg_advisory_xact_lock($1)", kMigrationLockKey));
  for (const char* name : kMigrationOrder) {
    if (auto ran = tx.script(std::string(migrationScript(name))); !ran) {
      Error failed = std::move(ran).error();
      failed.message = concat("migration ", name, ": ", failed.message);
      return Failure(std::move(failed));
    }
  }
  // COALESCE keeps the first enabling time through later restarts and switches; while the feature
  // has never been on, the time stays null.
  tx.defer(R"sql(
      UPDATE terminal_history_policy
      SET enabled = $1, first_enabled_at = COALESCE(first_enabled_at, CASE WHEN $1 THEN parlivox_now() END))sql",
      app.config.terminal_history);
  tx.defer("INSERT INTO schema_migrations (version) VALUES (1) ON CONFLICT DO NOTHING");
  return tx.commit();
}

}  // namespace parlivox
