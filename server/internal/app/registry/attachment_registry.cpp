/*
 * Builds the route tree of the attachment service, with two separate proofs of who is asking.
 * Paths under `/v1/internal/` first need the shared service key, and the routes there that act for
 * a user then authenticate that user as well. The file routes outside that prefix need the user's
 * credentials alone.
 */
#include "registry/attachment_registry.h"

#include <functional>

#include "core/authentication.h"
#include "files/download.h"
#include "foundation/crypto.h"
#include "history/file_info.h"

namespace parlivox {
namespace {

constexpr size_t kMinServiceKeyBytes = 32;

// Each route authenticates by itself, so a path that is unknown gets its plain 404 with or without credentials.
void addAuthenticated(Router& router, std::string_view pattern, Router::Handler handler) {
  const auto serve = [handler = std::move(handler)](App& app, Request& request) {
    return auth(app, request, [&](Request& authenticated) {
      // The callback of auth has to hand back a finished response, so a handler's failure is
      // turned into one here, by the same featureFail as elsewhere.
      auto answer = handler(app, authenticated);
      return answer ? *std::move(answer) : writeFailure(app, authenticated, answer.error(), featureFail);
    });
  };
  router.add(pattern, serve, featureFail);
}

Router internalRoutes(App& app, const RegistrationPolicy& policy) {
  Router router(app);
  addAuthenticated(router, "HEAD /v1/internal/attachment-route/{conversation}",
      std::bind_front(probeAttachmentRoute, policy));
  addAuthenticated(router, "POST /v1/internal/attachment-versions", std::bind_front(registerRemoteAttachment, policy));
  addAuthenticated(router, "GET /v1/internal/attachment-versions/{id}", remoteAttachmentVersion);
  // Added without user authentication, because the question concerns a blob and not a person. The
  // service key around this tree is what guards it.
  router.add("GET /v1/internal/attachment-blobs/{id}/status", remoteAttachmentState, featureFail);
  return router;
}

Router::Handler behindServiceKey(std::string service_key, Router routes) {
  return [key = std::move(service_key), routes = std::move(routes)](App&, Request& request) -> Result<Response> {
    // Comes before the inner table sees the path, so without the key a known and an unknown
    // internal path both give 403. The comparison takes constant time, so that its duration does
    // not tell how much of a key matched.
    if (!constantTimeEqual(request.header("X-Attachment-Service-Key"), key)) {
      return fail(403, "forbidden", "仅限附件服务");
    }
    return routes.table().serve(request);
  };
}

}  // namespace

Result<http::Service> attachmentRegistry(App& app, std::string service_key, const RegistrationPolicy& policy) {
  // Checked before a route is built: a key of 31 bytes, or none, yields an error and no service.
  if (service_key.size() < kMinServiceKeyBytes) {
    return fault("InvalidServiceKey", "attachment service key is missing or too short");
  }
  Router router(app);
  router.add("/v1/internal/", behindServiceKey(std::move(service_key), internalRoutes(app, policy)), featureFail);
  addAuthenticated(router, "GET /v1/files/{id}", fileMetadata);
  addAuthenticated(router, "GET /v1/files/{id}/content", downloadFile);
  addAuthenticated(router, "GET /v1/history/files/{id}", historyFile);
  // The router is a local variable, so the handler keeps a copy of its own.
  return http::Service{.handle = [router](Request& request) { return router.table().serve(request); }};
}

}  // namespace parlivox
