#include "authorization/frame.h"

#include "core/transaction.h"

namespace parlivox {
namespace {

constexpr size_t kMaxAuthorizationBodyBytes = 32768;
constexpr std::string_view kAuthorizationErrorMessage = "授权状态不可用，请刷新后重试";

}  // namespace

Failure authorizationError(int status, std::string_view code) {
  return fail(status, code, kAuthorizationErrorMessage);
}

Failure authorizationForbidden() {
  return authorizationError(403, "authorization_forbidden");
}

Failure authorizationNotFound() {
  return authorizationError(404, "authorization_not_found");
}

Failure ownerRequired() {
  return authorizationError(403, "owner_required");
}

Failure azNotFound() {
  return authorizationError(404, "not_found");
}

Result<> requireOwner(const AzCall& call, std::string_view owner_id) {
  if (!call.caller.user.isHuman() || call.caller.user.id != owner_id) return ownerRequired();
  return {};
}

Result<Response> detail::serveInTransaction(App& app, const Request& request,
    const std::function<Result<Response>(const AzCall&)>& handler) {
  // A bad body is refused only when the handler asks for it, because some checks come first.
  std::optional<std::string> body;
  if (auto read = request.body().readAll(kMaxAuthorizationBodyBytes)) body = *std::move(read);

  auto tx = TRY(begin(app, request.context()));
  Response response = TRY(handler(AzCall{app, request, actor(request), tx, std::move(body)}));
  TRY(tx.commit());
  return response;
}

Failure detail::invalidAuthorization() {
  return authorizationError(400, "invalid_authorization");
}

// Identifiers come unchecked from bodies and paths, and the database refuses to even compare these.
bool detail::mayNameRow(std::string_view id) {
  return !hasNUL(id) && validUTF8(id);
}

}  // namespace parlivox
