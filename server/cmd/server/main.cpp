// The server: configured by its environment, and running until SIGINT or SIGTERM.

#include <cstdlib>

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

Result<> bootstrapFromEnvironment(App& app, const Context& context) {
  const FirstOrganization first{
      .slug = environment("BOOTSTRAP_ORG", "morvanta"),
      .name = environment("BOOTSTRAP_NAME", "Morvantek"),
      .username = environment("BOOTSTRAP_USER", "admin"),
      .password = environment("BOOTSTRAP_PASSWORD"),
  };
  if (first.password.empty()) return {};
  return bootstrap(app, context, first, IfExists::succeed);
}

int serve(App& app) {
  std::jthread sweeper = startSweeper(app);
  HandlerTree tree(app);
  http::Server server;
  const auto address = server.listen(environment("LISTEN_ADDR", "127.0.0.1:8080"), tree.service());
  if (!address) return failure("http server failed", {{"error", address.error().message}});
  logInfo("parlivox listening", {{"address", *address}});

  awaitSignal();
  sweeper.request_stop();
  tree.stop();
  // Requests that outlast the grace period are cut off, and the database rolls back what they had begun.
  if (!server.shutdown(kShutdownGrace)) std::_Exit(EXIT_SUCCESS);
  return EXIT_SUCCESS;
}

int run() {
  prepareProcess();
  const std::string database_url = environment("DATABASE_URL");
  if (database_url.empty()) return failure("DATABASE_URL required");
  if (!pg::validConnectionString(database_url)) return failure("database configuration invalid");

  App app(database_url, configFromEnvironment());
  if (const auto migrated = migrate(app, untilSignalled()); !migrated) {
    return failure("database migration failed", {{"error", migrated.error().message}});
  }
  if (!bootstrapFromEnvironment(app, untilSignalled())) return failure("bootstrap failed");
  return serve(app);
}

}  // namespace
}  // namespace parlivox

int main() {
  return parlivox::run();
}
