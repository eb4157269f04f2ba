/*
 * Registers an agent's running instance and records that devices and their members are still
 * there. An instance lease lives in the `devices` row and counts as live while `last_seen` is
 * recent. `agentSession` claims the lease, marks the agent as seen and answers only after the
 * commit. Later presence reports refresh the same `last_seen`, which keeps the lease from passing
 * to another instance.
 */
#include "identity/presence.h"

#include "calls/expiry.h"
#include "core/authentication.h"
#include "core/enrollment.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

struct DeclaredCapabilities {
  bool realtime_audio = false;
};
BOOST_DESCRIBE_STRUCT(DeclaredCapabilities, (), (realtime_audio))

struct Registration {
  std::string device_id;
  std::string machine_name;
  std::string instance_id;
  std::optional<DeclaredCapabilities> capabilities;  // absent keeps what is stored
};
BOOST_DESCRIBE_STRUCT(Registration, (), (device_id, machine_name, instance_id, capabilities))

// The lease passes to a new instance only once the old one has been silent for long enough, or has logged out.
Result<> claimInstanceLease(const App& app, Transaction& tx, const User& agent, const Registration& input) {
  // The pair is compared as a whole. While (d1, i1) is live, a repeat from (d1, i1) passes, but
  // (d1, i2) and (d2, i1) both get 409. An empty `instance_id` is no lease.
  const bool rival_live = TRY(tx.exists(R"sql(
      SELECT FROM devices
      WHERE user_id = $1 AND instance_id <> '' AND (device_id, instance_id) <> ($2, $3) AND last_seen > $4)sql",
      agent.id, input.device_id, input.instance_id, Time::now() - app.config.offline_after));
  if (rival_live) return fail(409, "agent_already_online", "该员工已有活动实例");

  // Clears leases on the agent's other devices, so that one row at most holds a lease. The row of
  // this device is overwritten by the next statement.
  tx.defer("UPDATE devices SET instance_id = '' WHERE user_id = $1 AND instance_id <> '' AND device_id <> $2", agent.id,
      input.device_id);
  tx.defer(R"sql(
      INSERT INTO devices (user_id, device_id, machine_name, instance_id) VALUES ($1, $2, $3, $4)
      ON CONFLICT (user_id, device_id) DO UPDATE
      SET machine_name = $3, instance_id = $4, last_seen = parlivox_now())sql",
      agent.id, input.device_id, input.machine_name, input.instance_id);
  return {};
}

// Once an agent has run a voice runtime, that runtime's lease decides its audio capability.
Result<User> markRegistered(Transaction& tx, const User& agent, const Registration& input) {
  // Stays empty when no capabilities were sent, so that COALESCE falls back to the stored value. A
  // declared false is not empty and does overwrite it, unless the agent has a row in
  // `agent_audio_sessions`.
  std::optional<bool> declared_audio;
  if (input.capabilities) declared_audio = input.capabilities->realtime_audio;
  return tx.one<User>(returningUser(R"sql(
      UPDATE users u
      SET last_seen = parlivox_now(),
          realtime_audio = CASE WHEN EXISTS (SELECT FROM agent_audio_sessions WHERE user_id = u.id)
                                THEN u.realtime_audio ELSE COALESCE($2, u.realtime_audio) END
      WHERE u.id = $1)sql"),
      agent.id, declared_audio);
}

Result<Response> agentSession(App& app, Request& request) {
  const User& agent = actor(request).user;
  if (!agent.isAgent()) return fail(403, "agent_only", "仅供 Agent 使用");
  const auto input = TRY(decode<Registration>(request));
  if (!clean(input.device_id, kMaxDeviceIDBytes) || !clean(input.instance_id, kMaxInstanceIDBytes) ||
      !clean(input.machine_name, kMaxMachineNameBytes)) {
    return fail(400, "invalid_input", "设备信息不完整");
  }

  auto tx = TRY(begin(app, request.context()));
  TRY(claimInstanceLease(app, tx, agent, input));
  TRY(expireCalls(app, tx));
  User user = TRY(markRegistered(tx, agent, input));
  TRY(tx.commit());

  online(app, user);
  return writeJSON(200, json::object("user", user, "device_id", input.device_id));
}

// Does not touch `instance_id`, so it can prolong a lease but not claim one.
Result<Response> presence(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  recordPresence(tx, {deviceOf(actor(request))});
  TRY(tx.commit());
  return writeOK();
}

}  // namespace

void recordPresence(Transaction& tx, const std::vector<Device>& devices) {
  if (devices.empty()) return;
  const auto user_ids = pg::column(devices, &Device::user_id);
  // The two arrays pair up by position. DISTINCT is needed because PostgreSQL refuses an upsert
  // that would update one row twice, as the list (u1, d1), (u1, d1) would.
  tx.defer(R"sql(
      INSERT INTO devices (user_id, device_id) SELECT DISTINCT * FROM unnest($1::text[], $2::text[])
      ON CONFLICT (user_id, device_id) DO UPDATE SET last_seen = parlivox_now())sql",
      user_ids, pg::column(devices, &Device::device_id));
  // A member with several devices appears more than once in the array, which does no harm to ANY.
  tx.defer("UPDATE users SET last_seen = parlivox_now() WHERE id = ANY ($1)", user_ids);
}

void registerPresence(Router& authenticated) {
  authenticated.add("POST /v1/agent-sessions", agentSession, internal);
  authenticated.add("POST /v1/presence", presence, internal);
}

}  // namespace parlivox
