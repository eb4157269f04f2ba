/*
 * Sends management events to single users inside the caller's transaction, and withdraws a leaving
 * user's grants, hosts and orders. The order and audit notices only choose recipients and payload;
 * notifyManagementActors then looks up each recipient's organisation and emits there. Revocation
 * goes through the same path, so cancelling an order tells its parties like any other status
 * change.
 */
#include "core/management_notices.h"

#include "foundation/text.h"

namespace parlivox {

Result<> notifyManagementActors(Transaction& tx, const Recipients& user_ids, std::string_view type,
    const json::Raw& payload) {
  const auto members = TRY(tx.all<std::tuple<std::string, std::string>>(
      "SELECT id, org_id FROM users WHERE id = ANY ($1) AND deleted_at IS NULL", user_ids));
  // ANY yields one row per matching user, so a creator who is also the approver gets one event.
  // Deleted users yield no row and are skipped without an error.
  for (const auto& [user_id, org_id] : members) emit(tx, org_id, kNoConversation, type, payload, {user_id});
  return {};
}

Result<> notifyManagementOrder(Transaction& tx, const ManagementOrder& order) {
  return notifyManagementActors(tx, {order.created_by, order.assignee_id, order.approved_by},
      "management.order.updated", json::object("id", order.id, "status", order.status, "version", order.version));
}

Result<> notifyManagementAudit(Transaction& tx, std::string_view org_id, std::string_view target_id,
    const Actor& caller) {
  // The audit row must be written before this runs, or an older one is announced. The `true` makes
  // an absent setting null instead of an error.
  const auto [audit_id, issuer_id] = TRY(tx.one<std::tuple<int64_t, std::string>>(R"sql(
      SELECT id, (SELECT granted_by FROM management_grants g
                  WHERE g.id = current_setting('parlivox.authorization_id', true))
      FROM management_audit
      WHERE org_id = $1 AND target_id = $2
      ORDER BY id DESC
      LIMIT 1)sql",
      org_id, target_id));
  return notifyManagementActors(tx, {caller.user.id, issuer_id}, "management.audit.updated",
      json::object("audit_id", audit_id, "org_id", org_id));
}

Result<> revokeEmployeeManagement(Transaction& tx, std::string_view user_id) {
  tx.defer("UPDATE management_grants SET revoked_at = parlivox_now() WHERE subject_id = $1 AND revoked_at IS NULL",
      user_id);
  tx.defer("UPDATE management_hosts SET revoked_at = parlivox_now() WHERE node_id = $1 AND revoked_at IS NULL",
      user_id);
  // Hosts are matched by node alone, whether revoked or not, so those withdrawn just above still
  // count.
  tx.defer(R"sql(
      UPDATE management_grants SET revoked_at = parlivox_now()
      WHERE scope = 'host' AND revoked_at IS NULL
        AND host_id IN (SELECT id FROM management_hosts WHERE node_id = $1))sql",
      user_id);
  // RETURNING gives the updated row: an order at version 4 is announced as cancelled at version 5.
  const auto cancelled = TRY(tx.all<ManagementOrder>(concat(R"sql(
      UPDATE management_orders SET status = 'cancelled', version = version + 1, updated_at = parlivox_now()
      WHERE status IN ('pending', 'approved', 'running') AND (assignee_id = $1 OR created_by = $1)
      RETURNING )sql",
                                                         kManagementOrderColumns),
      user_id));
  for (const ManagementOrder& order : cancelled) TRY(notifyManagementOrder(tx, order));
  return {};
}

}  // namespace parlivox
