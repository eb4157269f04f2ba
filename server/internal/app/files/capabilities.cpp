/*
 * Records what an agent's host says about reading files and seeing images, and lists it for the
 * agents of a conversation. Both statements go through withLiveLeases, which puts the held leases
 * in front of them as live_leases. A report is stored only against a matching lease, and the
 * listing joins through the leases again. Nothing has to be deleted when a host goes away, because
 * the join simply stops matching.
 */
#include "files/capabilities.h"

#include "core/membership.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

struct Declaration {
  std::string runtime_id;
  std::string file_read;
  std::string vision;
};
BOOST_DESCRIBE_STRUCT(Declaration, (), (runtime_id, file_read, vision))

struct AgentCapabilities {
  std::string agent_id;
  std::string agent_name;
  std::string file_read = "unknown";
  std::string vision = "unknown";
  OmitNull<Time> reported_at;
};
BOOST_DESCRIBE_STRUCT(AgentCapabilities, (), (agent_id, agent_name, file_read, vision, reported_at))

std::string withLiveLeases(std::string_view statement) {
  return concat("WITH live_leases AS (SELECT * FROM agent_reply_sessions lease WHERE ", kLeaseHeld, ")", statement);
}

// Vision depends on reading: verified vision with unknown file_read is refused, while verified
// file_read with unavailable vision passes.
bool validDeclaration(const Declaration& declared) {
  const auto known = [](std::string_view state) { return oneOf(state, {"verified", "unavailable", "unknown"}); };
  const bool sees_without_reading = declared.vision == "verified" && declared.file_read != "verified";
  return validRuntimeID(declared.runtime_id) && known(declared.file_read) && known(declared.vision) &&
         !sees_without_reading;
}

Result<Response> reportAttachmentCapabilities(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅数字员工可上报附件能力");
  const auto declared = TRY(decode<Declaration>(request));
  if (!validDeclaration(declared)) return fail(400, "invalid_capabilities", "附件能力状态无效");

  auto tx = TRY(begin(app, request.context()));
  // Selecting from live_leases makes the lease check and the write one statement, with no gap
  // between them. Only the runtime and the two states come from the body; the rest comes from the
  // authenticated caller. A repeated report replaces the user's row.
  const int64_t stored = TRY(tx.exec(withLiveLeases(R"sql(
      INSERT INTO agent_attachment_capabilities (user_id, runtime_id, device_id, instance_id, file_read, vision)
      SELECT user_id, runtime_id, device_id, instance_id, $6, $7 FROM live_leases
      WHERE user_id = $1 AND org_id = $2 AND runtime_id = $3 AND device_id = $4 AND instance_id = $5
      ON CONFLICT (user_id) DO UPDATE
      SET runtime_id = $3, device_id = $4, instance_id = $5, file_read = $6, vision = $7,
          updated_at = parlivox_now())sql"),
      caller.user.id, caller.user.org_id, declared.runtime_id, caller.device_id, caller.instance_id, declared.file_read,
      declared.vision));
  // Zero rows means that no held lease matched the user, organisation, runtime, device and
  // instance together.
  if (stored == 0) return fail(409, "reply_runtime_required", "当前自动回复宿主未就绪或运行编号不匹配");
  TRY(tx.commit());
  return writeOK();
}

Result<Response> conversationAttachmentCapabilities(App& app, Request& request) {
  const std::string& conversation_id = request.path("id");
  auto tx = TRY(begin(app, request.context()));
  // Membership is settled before anything about the conversation's agents is read.
  TRY(member(app, tx, conversation_id, actor(request), fail(403, "forbidden", "无权访问会话")));
  // The left joins keep agents without a lease or a declaration in the list, with null states. A
  // declaration must match its lease on user, runtime, device and instance: one made by runtime A
  // drops out once runtime B holds the lease, though its row remains. The identifier settles the
  // order of equal display names.
  const auto items = TRY(tx.all<AgentCapabilities>(withLiveLeases(R"sql(
      SELECT u.id AS agent_id, u.display_name AS agent_name, declared.file_read, declared.vision,
             declared.updated_at AS reported_at
      FROM conversation_members m
      JOIN users u ON u.id = m.user_id
      LEFT JOIN live_leases lease ON lease.user_id = u.id AND lease.org_id = u.org_id
      LEFT JOIN agent_attachment_capabilities declared
        ON (declared.user_id, declared.runtime_id, declared.device_id, declared.instance_id)
         = (lease.user_id, lease.runtime_id, lease.device_id, lease.instance_id)
      WHERE m.conversation_id = $1 AND u.kind = 'agent' AND u.deleted_at IS NULL
      ORDER BY u.display_name, u.id)sql"),
      conversation_id));
  TRY(tx.commit());
  // The basis tells clients that these states are the hosts' own word, not something tested here.
  return writeJSON(200, json::object("items", items, "basis", "host_reported"));
}

}  // namespace

void registerAttachmentCapabilities(Router& router) {
  router.add("POST /v1/agent-attachment-capabilities", reportAttachmentCapabilities, internal);
  router.add("GET /v1/conversations/{id}/attachment-capabilities", conversationAttachmentCapabilities, internal);
}

}  // namespace parlivox
