/*
 * Fills two route tables and chains the layers in front of them. A request first meets the
 * cross-origin layer, then the open table. What matches no more specific open route under /v1/
 * falls to a catch-all there, which leads through authentication and the management audit to the
 * authenticated table. The handlers hold a pointer to the tree, so it must stay in place while
 * requests are served.
 */
#include "server/handler_tree.h"

#include "assignments/routes.h"
#include "authorization/contacts.h"
#include "authorization/routes.h"
#include "calls/routes.h"
#include "conversations/routes.h"
#include "core/audit.h"
#include "core/authentication.h"
#include "deletion/routes.h"
#include "events/routes.h"
#include "feedback/board.h"
#include "files/avatars.h"
#include "files/capabilities.h"
#include "files/routes.h"
#include "history/routes.h"
#include "identity/login.h"
#include "identity/members.h"
#include "identity/presence.h"
#include "mail/routes.h"
#include "management/routes.h"
#include "messages/routes.h"
#include "onboarding/routes.h"
#include "organizations/routes.h"
#include "push/routes.h"
#include "runtimes/lease_routes.h"
#include "runtimes/self_tests.h"
#include "secure_inputs/forms.h"
#include "tasks/routes.h"
#include "usage/routes.h"

namespace parlivox {
namespace {

constexpr auto kHealthTimeout = 2s;

// Needs no login, as it is in the open table. The shortened context makes a database that hangs
// count as down after two seconds, instead of holding up whoever asks.
Result<Response> healthCheck(App& app, Request& request) {
  const auto db = app.db.querier(request.context().withTimeout(kHealthTimeout));
  // Whatever keeps the database from answering in time, the server is not healthy.
  if (!db.exec("SELECT 1")) return fail(503, "database_unavailable", "数据库不可用");
  return writeJSON(200, json::object("api_version", "v1", "ok", true));
}

// A feature that is given only the authenticated router cannot add a route that skips the login.
// Those that also take the open one can, so look there first when checking what is public.
void registerFeatures(Router& open, Router& authenticated) {
  open.add("GET /healthz", healthCheck, internal);

  registerLogin(open, authenticated);
  registerMembers(authenticated);
  registerPresence(authenticated);
  registerOnboarding(open, authenticated);
  registerHumans(open, authenticated);
  registerConversations(authenticated);
  registerConversationEditing(authenticated);
  registerActivity(authenticated);
  registerSending(authenticated);
  registerMessageHistory(authenticated);
  registerCardActions(authenticated);
  registerReceipts(authenticated);
  registerForwarding(authenticated);
  registerMergedForwarding(authenticated);
  registerTasks(authenticated);
  registerCalls(open, authenticated);
  registerRuntimeLeases(authenticated);
  registerSelfTests(authenticated);
  registerPush(authenticated);
  registerTerminalHistory(authenticated);
  registerFiles(authenticated);
  registerAvatars(authenticated);
  registerAttachmentCapabilities(authenticated);
  registerAuthorizations(authenticated);
  registerCredentialConnections(authenticated);
  registerCredentialContacts(authenticated);
  registerSecureInputs(authenticated);
  registerMailAutomation(authenticated);
  registerSeats(authenticated);
  registerRoles(authenticated);
  registerDepartments(authenticated);
  registerManagers(authenticated);
  registerRuntimeMetadata(authenticated);
  registerManagement(authenticated);
  registerWeeklyUsage(authenticated);
  registerFeedback(authenticated);
  registerAssignmentViews(authenticated);
  registerAssignmentCreation(authenticated);
  registerAssignmentApproval(authenticated);
  registerAssignmentJoining(authenticated);
  registerAssignmentRevocation(authenticated);
  registerConversationDeletion(authenticated);
  registerAgentDeletion(authenticated);
}

// Answers preflights itself. Other requests are served whatever their origin, and it is the browser that withholds
// the answer from a page that is not allowed.
Response withCrossOrigin(const Config& config, Request& request, const http::RouteTable& routes) {
  const std::string_view origin = request.header("Origin");
  // Without an Origin there is no browser page to inform, so the answer goes out without the
  // headers below.
  if (origin.empty()) return routes.serve(request);

  // Any OPTIONS request with an Origin counts as a preflight and is answered here, without
  // reaching a route.
  const bool preflight = request.method() == "OPTIONS";
  if (!contains(config.allowed_origins, origin)) {
    return preflight ? writeRefusal(featureFailure(403, "origin_denied", "来源未授权")) : routes.serve(request);
  }
  // The headers below go on refusals too, so an allowed page can read the body of a 401 and not
  // just see a failed request.
  Response response = preflight ? Response{.status = 204} : routes.serve(request);
  // The header takes a single origin, so the caller's own is echoed. Vary then keeps a cache from
  // handing one origin's copy to another.
  response.headers.set("Access-Control-Allow-Origin", origin);
  response.headers.set("Vary", "Origin");
  // A web client that starts to send another custom header needs it listed here, or the browser
  // stops the request at the preflight. The same goes for a new method in the line below.
  response.headers.set("Access-Control-Allow-Headers", "Authorization,Content-Type,X-Device-ID,X-Instance-ID");
  response.headers.set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  return response;
}

// nosniff holds browsers to the declared content type, and no-referrer keeps them from passing a
// page's address on. The service gets these apart from the cross-origin headers, so they do not
// depend on an Origin.
http::Headers securityHeaders() {
  http::Headers headers;
  headers.add("X-Content-Type-Options", "nosniff");
  headers.add("Referrer-Policy", "no-referrer");
  return headers;
}

}  // namespace

// The hub is declared before the routers and so is destroyed after them, which matters because the
// event routes are registered with it.
HandlerTree::HandlerTree(App& app) : app_(app), event_hub_(app), open_(app), authenticated_(app) {
  registerFeatures(open_, authenticated_);
  registerEvents(authenticated_, event_hub_);

  // Whatever under /v1/ has no more specific open route.
  const http::Handler routed = [this](Request& request) { return authenticated_.table().serve(request); };
  // The chain is built from the inside out: audited wraps routed, and the catch-all hands audited
  // to auth. Each lambda copies the one inside it, so they outlast this constructor.
  const http::Handler audited = [this, routed](Request& request) {
    return auditManagementRequest(app_, request, routed);
  };
  // For example, POST /v1/agent-self-tests has no open route, so it lands here, while GET /healthz
  // never does.
  open_.add("/v1/", [this, audited](App&, Request& request) { return auth(app_, request, audited); }, internal);
}

http::Service HandlerTree::service() const {
  return {
      .handle = [this](Request& request) { return withCrossOrigin(app_.config, request, open_.table()); },
      .streams = [this](const Request& request) { return authenticated_.table().streams(request); },
      .headers = securityHeaders(),
  };
}

}  // namespace parlivox
