// Mounts the attachment registry, which the server never does, on a database that the server has migrated.
// It reads the server's settings, and REGISTRY_KEY, REGISTRY_CONVERSATIONS and REGISTRY_UPLOADERS.

#include <cstdlib>

#include "foundation/log.h"
#include "foundation/process.h"
#include "http/server.h"
#include "registry/attachment_registry.h"

namespace parlivox {
namespace {

std::vector<std::string> listSetting(const char* name) {
  const std::string text = environment(name);
  const std::vector<std::string_view> items = split(text, ',');
  return {items.begin(), items.end()};
}

Result<> host() {
  prepareProcess();
  App app(environment("DATABASE_URL"), configFromEnvironment().config);
  const RegistrationPolicy policy{listSetting("REGISTRY_CONVERSATIONS"), listSetting("REGISTRY_UPLOADERS")};
  http::Service registry = TRY(attachmentRegistry(app, environment("REGISTRY_KEY"), policy));

  http::Server server;
  const std::string address = TRY(server.listen(environment("LISTEN_ADDR"), std::move(registry)));
  logInfo("parlivox listening", {{"address", address}});
  awaitSignal();
  server.shutdown(10s);
  return {};
}

}  // namespace
}  // namespace parlivox

int main() {
  const auto hosted = parlivox::host();
  if (!hosted) parlivox::logError("registry failed", {{"error", hosted.error().message}});
  return hosted ? EXIT_SUCCESS : EXIT_FAILURE;
}
