// Members and organisations as clients see them, and the authenticated caller.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "foundation/record.h"

namespace parlivox {

struct Org {
  std::string id;
  std::string slug;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Org, (), (id, slug, name))

// The organisation, or the no-rows error.
Result<Org> readOrg(const Querier& db, std::string_view id);

struct User {
  std::string id;
  std::string org_id;
  std::string username;
  std::string display_name;
  std::string kind;  // "human" or "agent"
  std::string role;  // "admin" or "member"
  std::string avatar_id;
  bool realtime_audio = false;
  bool video_input = false;
  bool video_output = false;
  OmitNull<Time> last_seen;
  bool online = false;
  bool tool_connected = false;
  bool auto_reply_ready = false;
  OmitNull<Time> auto_reply_expires_at;
  std::string home_org_id;
  std::string home_org_name;
  std::string source_agent_id;
  std::string manager_id;
  std::string department_id;
  OmitEmpty<std::string> tier;  // agents only
  OmitEmpty<bool> runtime_paused;

  bool isHuman() const { return kind == "human"; }
  bool isAgent() const { return kind == "agent"; }
  bool isHumanAdmin() const { return isHuman() && role == "admin"; }

  // An agent is either at home, or the seat of one that another organisation has lent.
  bool isAssignedSeat() const { return !source_agent_id.empty(); }
  bool isHomeAgent() const { return isAgent() && !isAssignedSeat(); }
};
BOOST_DESCRIBE_STRUCT(User, (),
    (id, org_id, username, display_name, kind, role, avatar_id, realtime_audio, video_input, video_output, last_seen,
        online, tool_connected, auto_reply_ready, auto_reply_expires_at, home_org_id, home_org_name, source_agent_id,
        manager_id, department_id, tier, runtime_paused))

// Statements that give `User` rows. The table is called `u`; the presence flags stay false until `online` sets them.
//   selectUsers("WHERE u.id = $1")
//   returningUser("UPDATE users u SET display_name = $2 WHERE u.id = $1")
//   returningUser("INSERT INTO users AS u (...) VALUES (...)")
std::string selectUsers(std::string_view rest);
std::string returningUser(std::string_view statement);

// The part of a `User` that a person's session carries, as a select list on `u`.
inline constexpr std::string_view kBasicUserColumns =
    "u.id, u.org_id, u.username, u.display_name, u.kind, u.role, u.realtime_audio, u.last_seen, u.avatar_id, "
    "u.video_input, u.video_output";

// The random name under which a runtime holds a lease.
bool validRuntimeID(std::string_view id);

// Whether the row `lease` of a runtime's lease table is held, as an SQL condition: ready, not expired, and taken by the
// instance that its device still has registered. By the wall clock, since a transaction may have waited for its lock.
inline constexpr std::string_view kLeaseHeld = R"sql((
    lease.ready AND lease.expires_at > clock_timestamp() AND lease.instance_id <> '' AND EXISTS (
      SELECT FROM devices d
      WHERE (d.user_id, d.device_id, d.instance_id) = (lease.user_id, lease.device_id, lease.instance_id))))sql";

// A member that is not deleted, with its presence flags, or the no-rows error.
Result<User> liveUser(const App& app, const Querier& db, std::string_view id);

// Emits `member.updated` to the member's whole organisation.
void announceMember(Transaction& tx, const User& user);

// Sets the four presence flags.
void online(const App& app, User& user);

// Whether the operator has paused this agent, or the agent that it is a seat of.
bool agentRuntimePaused(const App& app, const User& user);

struct Actor {
  User user;  // complete for an agent; for a person the basic columns and the presence flags
  std::string token_hash;
  std::string device_id;
  std::string session_id;    // empty for an agent
  std::string instance_id;   // as an agent sent it
  bool registering = false;  // the request claims the instance lease, so it need not hold it
  std::string account_id;    // the login account behind a person's seat; empty for an agent

  const std::string& accountOrUserID() const { return account_id.empty() ? user.id : account_id; }
};

}  // namespace parlivox
