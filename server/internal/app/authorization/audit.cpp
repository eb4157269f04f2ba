#include "authorization/audit.h"

#include "core/management_notices.h"

namespace parlivox {
namespace {

constexpr std::string_view kUpdated = "authorization.updated";

json::Raw change(std::string_view object_id, std::string_view event) {
  return json::object("id", object_id, "state", event);
}

}  // namespace

Result<> azAudit(const AzCall& call, std::string_view owner_id, std::string_view object_id, std::string_view event,
    std::string_view conversation_id) {
  const auto org_id = TRY(call.tx.one<std::string>(R"sql(
      INSERT INTO authorization_audit (org_id, owner_id, actor_id, object_id, event)
      SELECT org_id, id, $2, $3, $4 FROM users WHERE id = $1
      RETURNING org_id)sql",
      owner_id, call.caller.user.id, object_id, event));
  if (conversation_id.empty()) {
    emit(call.tx, org_id, kNoConversation, kUpdated, change(object_id, event), {std::string(owner_id)});
  } else {
    emit(call.tx, org_id, conversation_id, kUpdated, change(object_id, event));
  }
  return {};
}

Result<> azAudit(const AzCall& call, const az::Session& session, std::string_view object_id, std::string_view event) {
  return azAudit(call, session.owner_id, object_id, event, session.conversation_id);
}

Result<> azSystemAudit(Transaction& tx, std::string_view object_id, std::string_view event,
    const az::Session& session) {
  tx.defer("INSERT INTO authorization_audit (org_id, owner_id, object_id, event) VALUES ($1, $2, $3, $4)",
      session.org_id, session.owner_id, object_id, event);
  const Recipients parties{session.owner_id, session.agent_id};

  // A session outlives a deleted conversation, and an event cannot refer to one. Failing here would undo the whole
  // sweep, at every tick.
  const bool orphaned = !session.conversation_id.empty() &&
                        !TRY(tx.exists("SELECT FROM conversations WHERE id = $1", session.conversation_id));
  if (orphaned) return notifyManagementActors(tx, parties, kUpdated, change(object_id, event));

  emit(tx, session.org_id, session.conversation_id, kUpdated, change(object_id, event), parties);
  return {};
}

Result<json::Raw> azAuditList(const AzCall& call) {
  return azList(call, R"sql(
      SELECT json_build_object('seq', seq, 'actor_id', actor_id, 'object_id', object_id, 'event', event,
                               'created_at', created_at)
      FROM authorization_audit WHERE org_id = $1 AND owner_id = $2
      ORDER BY seq DESC LIMIT 200)sql",
      call.caller.user.org_id, call.caller.user.id);
}

}  // namespace parlivox
