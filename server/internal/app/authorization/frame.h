// What the routes of the credential protocol share: one transaction around each call, a strict reader of bodies, and
// tables of JSON documents.
//
// A handler returns the value to answer with status 200, or an error. Any error rolls back all that it wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "authorization-protocol/encoding.h"
#include "core/handler.h"

namespace parlivox {

namespace az = authorization;

// One request inside its transaction.
struct AzCall {
  const App& app;
  const Request& request;
  const Actor& caller;
  Transaction& tx;

  // As it was sent; nothing when it was too long or could not be read. `azDecode` and `azHost` both take it from
  // here, so a handler acts on the very bytes whose signature was checked.
  std::optional<std::string> body;

  const std::string& pathID() const { return request.path("id"); }
};

// Every refusal has the same message; clients go by the code.
Failure authorizationError(int status, std::string_view code);

Failure authorizationForbidden();
Failure authorizationNotFound();
Failure ownerRequired();
Failure azNotFound();  // 404 `not_found`: an unknown action, or a missing row that is no document

// Refuses with 403 `owner_required` unless the caller is this person.
Result<> requireOwner(const AzCall& call, std::string_view owner_id);

// Whether the user is the owner of a session or connection, acting in its organisation, or its agent.
template <class T>
bool isOwnerOrAgent(const User& user, const T& document) {
  return (user.id == document.owner_id && user.org_id == document.org_id) ||
         (user.id == document.agent_id && user.isAgent());
}

namespace detail {

Result<Response> serveInTransaction(App& app, const Request& request,
    const std::function<Result<Response>(const AzCall&)>& handler);
Failure invalidAuthorization();
bool mayNameRow(std::string_view id);

}  // namespace detail

// router.add("GET /v1/credential-hosts", azHandler(azHosts), internal);
template <class T>
Router::Handler azHandler(Result<T> (*handler)(const AzCall&)) {
  const auto answer = [handler](const AzCall& call) -> Result<Response> { return writeJSON(200, TRY(handler(call))); };
  return [answer](App& app, Request& request) { return detail::serveInTransaction(app, request, answer); };
}

// Reads the body strictly into a record, or refuses with 400 `invalid_authorization`.
template <class T>
Result<T> azDecode(const AzCall& call) {
  if (!call.body) return detail::invalidAuthorization();
  return TRY_OR(json::decode<T>(*call.body), detail::invalidAuthorization());
}

// A table that keeps each `T` whole in its column `data`, under the record's `id`.
template <class T>
struct DocumentTable {
  std::string_view name;
};

// The document with this id, if there is one. Its row stays locked until the transaction ends.
template <class T>
Result<std::optional<T>> azFind(const Querier& tx, DocumentTable<T> table, std::string_view id) {
  if (!detail::mayNameRow(id)) return std::optional<T>();
  auto found =
      TRY(tx.optional<pg::Document<T>>(concat("SELECT data FROM ", table.name, " WHERE id = $1 FOR UPDATE"), id));
  return found ? std::optional<T>(std::move(found->value)) : std::nullopt;
}

// As `azFind`, but refuses with 404 `authorization_not_found`.
template <class T>
Result<T> azLoad(const Querier& tx, DocumentTable<T> table, std::string_view id) {
  auto found = TRY(azFind(tx, table, id));
  if (!found) return authorizationNotFound();
  return *std::move(found);
}

// Replaces a document that was loaded in this transaction. A deferred statement.
template <class T>
void azSave(Transaction& tx, DocumentTable<T> table, const T& document) {
  tx.defer(concat("UPDATE ", table.name, " SET data = $2 WHERE id = $1"), document.id, document);
}

// {"items": [...]} of a query whose only column is JSON.
template <class... Values>
Result<json::Raw> azList(const AzCall& call, std::string_view sql, const Values&... values) {
  return json::object("items", TRY(call.tx.all<json::Raw>(sql, values...)));
}

}  // namespace parlivox
