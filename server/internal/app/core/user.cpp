/*
 * Builds the SQL that yields `User` rows and works out the presence flags, which no column holds.
 * Reading and writing statements share one column list, so both fill the same fields. Rows arrive
 * with the flags false: `liveUser` passes its row through `online`, while `announceMember` sends
 * the user just as it is given.
 */
#include "core/user.h"

#include "core/emit.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

const std::string& userColumns() {
  // A lease that is not held gives a null `auto_reply_expires_at`, which `online` takes as not
  // ready.
  static const std::string columns = concat(kBasicUserColumns, R"sql(,
      COALESCE(u.home_org_id, u.org_id) AS home_org_id,
      (SELECT home.name FROM orgs home WHERE home.id = COALESCE(u.home_org_id, u.org_id)) AS home_org_name,
      u.source_agent_id, u.manager_id, u.department_id,
      CASE WHEN u.kind = 'agent' THEN u.tier END AS tier,
      (SELECT lease.expires_at FROM agent_reply_sessions lease
       WHERE lease.user_id = u.id AND lease.org_id = u.org_id AND )sql",
      kLeaseHeld, ") AS auto_reply_expires_at");
  return columns;
}

}  // namespace

Result<Org> readOrg(const Querier& db, std::string_view id) {
  return db.one<Org>("SELECT id, slug, name FROM orgs WHERE id = $1", id);
}

std::string selectUsers(std::string_view rest) {
  return concat("SELECT ", userColumns(), " FROM users u ", rest);
}

std::string returningUser(std::string_view statement) {
  return concat(statement, " RETURNING ", userColumns());
}

bool validRuntimeID(std::string_view id) {
  constexpr size_t kMinLength = 16;
  constexpr size_t kMaxLength = 128;
  return isURLSafe(id, kMinLength, kMaxLength);
}

Result<User> liveUser(const App& app, const Querier& db, std::string_view id) {
  auto user = TRY(db.one<User>(selectUsers("WHERE u.id = $1 AND u.deleted_at IS NULL"), id));
  online(app, user);
  return user;
}

void announceMember(Transaction& tx, const User& user) {
  emit(tx, user.org_id, kNoConversation, "member.updated", user);
}

void online(const App& app, User& user) {
  // The steps build on one another: a pause clears `tool_connected`, which clears
  // `auto_reply_ready` and with it an agent's `online`. With an `offline_after` of 60 seconds, a
  // member last seen 59 seconds ago is connected, one seen exactly 60 seconds ago is not.
  const Time now = Time::now();
  user.runtime_paused = agentRuntimePaused(app, user);
  user.tool_connected = !user.runtime_paused && user.last_seen && now - *user.last_seen < app.config.offline_after;
  user.auto_reply_ready =
      user.isAgent() && user.tool_connected && user.auto_reply_expires_at && *user.auto_reply_expires_at > now;
  user.online = user.isAgent() ? user.auto_reply_ready : user.tool_connected;
}

bool agentRuntimePaused(const App& app, const User& user) {
  const auto& paused = app.config.agent_runtime_paused_ids;
  return user.isAgent() && (contains(paused, user.id) || contains(paused, user.source_agent_id));
}

}  // namespace parlivox
