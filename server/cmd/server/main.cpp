// The server: configured by its environment, and running until SIGINT or SIGTERM.
//
// A failed start says which setting it is about. It never quotes a value: the connection string and the bootstrap
// password are secrets.

#include <cstdlib>

#include "core/reporter.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "http/server.h"
#include "identity/bootstrap.h"
#include "migrations/migrate.h"
#include "server/handler_tree.h"
#include "server/sweeper.h"

namespace parlivox {
namespace {

constexpr auto kShutdownGrace = 10s;

int failure(std::string_view message, LogAttributes attributes = {}) {
  logError(message, attributes);
  return EXIT_FAILURE;
}

FirstOrganization firstOrganizationFromEnvironment() {
  return {
      .slug = environment("BOOTSTRAP_ORG", "morvanta"),
      .name = environment("BOOTSTRAP_NAME", "Morvantek"),
      .username = environment("BOOTSTRAP_USER", "admin"),
      .password = environment("BOOTSTRAP_PASSWORD"),
  };
}

std::string_view settingOf(std::string_view bootstrap_field) {
  if (bootstrap_field == "slug") return "BOOTSTRAP_ORG";
  if (bootstrap_field == "name") return "BOOTSTRAP_NAME";
  if (bootstrap_field == "username") return "BOOTSTRAP_USER";
  return "BOOTSTRAP_PASSWORD";
}

// PostgreSQL down, or a connection string that leads nowhere, is told as such, whichever step first needed it, and so
// is a database that cannot take the schema's writes (read-only, say).
int unreachableFailure(const Error& error) {
  return failure(outageMessage(pg::outageOf(error).value_or(pg::Outage::unreachable)),
      {{"error", error.message}, {"setting", "DATABASE_URL"}});
}

int bootstrapFailure(const FirstOrganization& first, const Error& error) {
  if (const auto refused = refusedValue(first)) {
    return failure("bootstrap failed", {{"setting", settingOf(refused->field)}, {"reason", refused->rule}});
  }
  if (error.unavailable()) return unreachableFailure(error);
  return failure("bootstrap failed", {{"error_type", error.type}});
}

int migrationFailure(const Error& error) {
  if (error.unavailable()) return unreachableFailure(error);
  return failure("database migration failed", {{"error", error.message}});
}

int serve(App& app) {
  std::jthread sweeper = startSweeper(app);
  HandlerTree tree(app);
  http::Server server;
  const auto address = server.listen(environment("LISTEN_ADDR", "127.0.0.1:8080"), tree.service());
  if (!address) return failure("http server failed", {{"error", address.error().message}, {"setting", "LISTEN_ADDR"}});
  logInfo("parlivox listening", {{"address", *address}});

  awaitSignal();
  logInfo("parlivox stopping", {{"grace_seconds", std::chrono::seconds(kShutdownGrace).count()}});
  sweeper.request_stop();
  tree.stop();
  // Requests that outlast the grace period are cut off, and the database rolls back what they had begun.
  if (!server.shutdown(kShutdownGrace)) {
    logWarn("parlivox stopped", {{"cut_off", "requests that outlasted the grace period"}});
    std::_Exit(EXIT_SUCCESS);
  }
  return EXIT_SUCCESS;
}

int run() {
  prepareProcess();
  const std::string database_url = environment("DATABASE_URL");
  if (database_url.empty()) return failure("DATABASE_URL required");
  if (!pg::validConnectionString(database_url)) {
    return failure("database configuration invalid", {{"setting", "DATABASE_URL"}});
  }

  // Before the database is touched, so that they stand above whatever its first use brings.
  Settings settings = configFromEnvironment();
  for (const SettingWarning& warning : settings.warnings) logWarn(warning.message, warning.attributes);

  App app(database_url, std::move(settings.config));
  if (const auto migrated = migrate(app, untilSignalled()); !migrated) return migrationFailure(migrated.error());
  if (const FirstOrganization first = firstOrganizationFromEnvironment(); !first.password.empty()) {
    const auto created = bootstrap(app, untilSignalled(), first, IfExists::succeed);
    if (!created) return bootstrapFailure(first, created.error());
  }
  return serve(app);
}

}  // namespace
}  // namespace parlivox

int main() {
  const int status = parlivox::run();
  // Only now have the sweeper, the listeners and the pool all finished.
  if (status == EXIT_SUCCESS) parlivox::logInfo("parlivox stopped");
  return status;
}
