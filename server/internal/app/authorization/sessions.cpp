/*
 * Creates, renews, closes and lists authorization sessions, and guards access to them. A session
 * ties an owner, an agent and its paired host to one private conversation, task and runtime.
 * Creation collects that binding from the host, the conversation and the caller, and stores it as
 * a document. Later calls go through `azSession`, which checks the parties and their membership
 * first, and the pairing, deadlines and runtime only when a live session is needed. The actions
 * then change the loaded session and save it in the caller's transaction.
 */
#include "authorization/sessions.h"

#include <tuple>

#include "authorization/audit.h"
#include "authorization/hosts.h"
#include "core/membership.h"

namespace parlivox {
namespace {

// Counted once, from creation. `renew` does not touch `expires_at`, so renewals cannot stretch a
// session beyond this.
constexpr Duration kLongestSession = 24h;
// Each renewal counts this afresh from its own moment: one at 10:10 sets 10:40, whatever was left
// before.
constexpr Duration kLongestIdle = 30min;
// Allowed in both directions, for clocks that run slow or fast.
constexpr int64_t kMaxRenewalSkewSeconds = 60;
constexpr size_t kMaxRuntimeTextBytes = 200;

struct SessionInput {
  std::string id;
  std::string conversation_id;
  std::string task_id;
  std::string thread_id;
  std::string runtime_id;

  // `conversation_id` is not checked here, because `privateOwner` has to find that conversation
  // before anything is stored.
  bool valid() const {
    return az::matchesIDPattern(id) && az::matchesIDPattern(task_id) && clean(thread_id, kMaxRuntimeTextBytes) &&
           clean(runtime_id, kMaxRuntimeTextBytes);
  }
};
BOOST_DESCRIBE_STRUCT(SessionInput, (), (id, conversation_id, task_id, thread_id, runtime_id))

struct SessionActionInput {
  std::string runtime_id;
  // The default lies far outside the window that `renew` accepts, so a zero never renews. `close`
  // does not read it.
  int64_t issued_at = 0;  // Unix seconds
};
BOOST_DESCRIBE_STRUCT(SessionActionInput, (), (runtime_id, issued_at))

Result<> requireMember(const AzCall& call, std::string_view conversation_id) {
  return member(call.app, call.tx, conversation_id, call.caller, authorizationForbidden());
}

// The person with whom the calling agent is alone in this conversation.
Result<User> privateOwner(const AzCall& call, std::string_view conversation_id) {
  // The query below does not name the caller. This check makes the caller one of the two members,
  // so when an agent calls, the human found is the other one.
  TRY(requireMember(call, conversation_id));
  // The inner count takes in every member, deleted users and agents too, so a third member of any
  // kind leaves no row and the call is refused.
  auto owner = TRY(call.tx.optional<User>(R"sql(
      SELECT u.id, u.org_id
      FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id JOIN users u ON u.id = m.user_id
      WHERE c.id = $1 AND c.kind = 'direct' AND u.kind = 'human' AND u.deleted_at IS NULL
        AND (SELECT count(*) FROM conversation_members WHERE conversation_id = c.id) = 2)sql",
      conversation_id));
  if (!owner) return authorizationError(403, "private_owner_conversation_required");
  return *std::move(owner);
}

// What a repeated creation must agree on.
auto binding(const az::Session& session) {
  // The tuple holds references into `session`, which must outlive it. State, deadlines and
  // `config_version` are left out, so a repetition still matches after those have changed.
  return std::tie(session.org_id, session.owner_id, session.agent_id, session.host_id, session.key_version,
      session.conversation_id, session.task_id, session.thread_id, session.runtime_id, session.device_id,
      session.instance_id);
}

// Signatures carry no time of their own, so the one in the body keeps an old renewal from being played again.
Result<> renew(const AzCall& call, az::Session& session, const SessionActionInput& input) {
  const Time now = Time::now();
  // With the server at 1000, any `issued_at` from 940 to 1060 passes, both ends included.
  const bool fresh = input.issued_at >= now.unixSeconds() - kMaxRenewalSkewSeconds &&
                     input.issued_at <= now.unixSeconds() + kMaxRenewalSkewSeconds;
  // `azSession` lets the owner through as well, so the agent is demanded here. The three causes
  // share one error code.
  if (!call.caller.user.isAgent() || input.runtime_id != session.runtime_id || !fresh) {
    return authorizationError(403, "session_binding_conflict");
  }
  session.idle_expires_at = now + kLongestIdle;
  azSave(call.tx, kAuthorizationSessions, session);
  return {};
}

// Asks nothing about the current state: closing a closed session saves it again and audits it
// again.
Result<> close(const AzCall& call, az::Session& session) {
  session.state = "closed";
  azSave(call.tx, kAuthorizationSessions, session);
  return azAudit(call, session, session.id, "session_closed");
}

}  // namespace

// Counts the rows of the two people: if either has left or is deleted, the count is below 2 and
// the answer false. Other members do not matter here.
Result<bool> bothStillMembers(const Querier& tx, std::string_view conversation_id, std::string_view owner_id,
    std::string_view agent_id) {
  return tx.one<bool>(R"sql(
      SELECT count(*) = 2 FROM conversation_members m JOIN users u ON u.id = m.user_id
      WHERE m.conversation_id = $1 AND m.user_id IN ($2, $3) AND u.deleted_at IS NULL)sql",
      conversation_id, owner_id, agent_id);
}

Result<az::Session> azSession(const AzCall& call, std::string_view id, SessionNeed need) {
  auto session = TRY(azLoad(call.tx, kAuthorizationSessions, id));
  if (!isOwnerOrAgent(call.caller.user, session)) return authorizationForbidden();
  if (!TRY(bothStillMembers(call.tx, session.conversation_id, session.owner_id, session.agent_id)))
    return authorizationForbidden();
  TRY(requireMember(call, session.conversation_id));
  // Returns before the host is loaded, so a revoked or changed pairing does not stop a session
  // from being read or closed.
  if (need == SessionNeed::any) return session;

  const auto host = TRY(azLoad(call.tx, kCredentialHosts, session.host_id));
  // A host that was configured anew counts as another pairing: a session made at `config_version`
  // 3 is inactive once the host is at 4.
  const bool same_pairing = !host.revoked && session.boundTo(host) && session.config_version == host.config_version;
  if (!session.openAt(Time::now()) || !same_pairing) return authorizationError(409, "authorization_session_inactive");

  // Only agents are held to this. The owner answers from a device of their own, which is not the
  // one stored in the session.
  const bool same_runtime =
      call.caller.device_id == session.device_id && call.caller.instance_id == session.instance_id;
  if (call.caller.user.isAgent() && !same_runtime) return authorizationError(403, "authorization_runtime_changed");
  return session;
}

Result<az::Session> azCreateSession(const AzCall& call) {
  const auto input = TRY(azDecode<SessionInput>(call));
  const auto host = TRY(azHost(call));
  if (!input.valid()) return authorizationError(400, "invalid_session");
  const User owner = TRY(privateOwner(call, input.conversation_id));

  const Time now = Time::now();
  // The body supplies only the ids of session, conversation, task, thread and runtime.
  // Organisation, owner, host, key version and device are taken from what the server looked up, so
  // a client cannot claim them.
  const az::Session session{
      .id = input.id,
      .org_id = owner.org_id,
      .agent_id = host.agent_id,
      .owner_id = owner.id,
      .host_id = host.id,
      .key_version = host.key_version,
      .config_version = host.config_version,
      .conversation_id = input.conversation_id,
      .task_id = input.task_id,
      .thread_id = input.thread_id,
      .runtime_id = input.runtime_id,
      .device_id = call.caller.device_id,
      .instance_id = call.caller.instance_id,
      .state = "active",
      .created_at = now,
      .expires_at = now + kLongestSession,
      .idle_expires_at = now + kLongestIdle,
  };
  // A repetition gets the stored session with its first deadlines and present state, even if
  // closed, and is not audited again. The same id with, say, another `thread_id` is a conflict.
  if (const auto stored = TRY(azFind(call.tx, kAuthorizationSessions, session.id))) {
    if (binding(*stored) != binding(session)) return authorizationError(409, "session_binding_conflict");
    return *stored;
  }

  // The separate columns repeat fields of the document so that SQL can filter on them, as
  // `azSessions` does.
  call.tx.defer(R"sql(
      INSERT INTO authorization_sessions (id, org_id, agent_id, owner_id, host_id, data)
      VALUES ($1, $2, $3, $4, $5, $6))sql",
      session.id, session.org_id, session.agent_id, session.owner_id, session.host_id, session);
  TRY(azAudit(call, session, session.id, "session_started"));
  return session;
}

Result<az::Session> azSessionAction(const AzCall& call) {
  const auto input = TRY(azDecode<SessionActionInput>(call));
  const std::string& action = call.request.path("action");
  if (!oneOf(action, {"close", "renew"})) return azNotFound();
  const bool renewal = action == "renew";

  // Renewing needs a live session, so one that has lapsed cannot be revived. Closing works on any.
  auto session = TRY(azSession(call, call.pathID(), renewal ? SessionNeed::live : SessionNeed::any));
  // With `SessionNeed::any` the guard has not compared hosts, so for an agent's close this is the
  // line that ties it to the session's host.
  if (call.caller.user.isAgent() && !session.boundTo(TRY(azHost(call)))) return untrustedHost();
  TRY(renewal ? renew(call, session, input) : close(call, session));
  return session;
}

// Ended sessions are included, and the rows come in the order of their ids, not of time.
Result<json::Raw> azSessions(const AzCall& call) {
  return azList(call, R"sql(
      SELECT data FROM authorization_sessions
      WHERE (org_id = $1 AND owner_id = $2) OR agent_id = $2
      ORDER BY id LIMIT 200)sql",
      call.caller.user.org_id, call.caller.user.id);
}

}  // namespace parlivox
