// The phase of an agent's run while it works on a message. Only the latest report of a run is kept, it is visible for
// a short while, and no event announces it.

#include <array>

#include "conversations/conversation.h"
#include "conversations/routes.h"
#include "core/membership.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

constexpr std::array<std::string_view, 10> kActivityPhases{
    "working", "reading", "searching", "writing", "running", "waiting", "tool_done", "tool_failed", "done", "failed"};

constexpr size_t kMaxRunIDBytes = 128;
constexpr size_t kMaxSourceIDBytes = 150;
// A report observed between 30 seconds ago and 10 seconds ahead is taken, both ends included. At
// 12:00:00 that is 11:59:30 to 12:00:10.
constexpr auto kMaxReportAge = 30s;
constexpr auto kMaxClockLead = 10s;
constexpr int kMaxListedRuns = 50;

struct ActivityInput {
  std::string run_id;
  std::string source_message_id;
  // Counts the reports of one run from 1. A higher number replaces a lower one, whatever the order
  // of arrival.
  int64_t seq = 0;
  std::string phase;
  // Only tested for freshness and never stored: `updated_at` and `expires_at` come from the
  // database's clock.
  Time observed_at;
};
BOOST_DESCRIBE_STRUCT(ActivityInput, (), (run_id, source_message_id, seq, phase, observed_at))

struct ActivityState {
  // One row of `agent_activity` with the agent's display name, as `getActivity` lists it.
  std::string agent_id;
  std::string agent_name;
  std::string conversation_id;
  std::string run_id;
  std::string source_message_id;
  int64_t seq = 0;
  std::string phase;
  Time updated_at;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(ActivityState, (),
    (agent_id, agent_name, conversation_id, run_id, source_message_id, seq, phase, updated_at, expires_at))

bool endsRun(std::string_view phase) {
  // The statement in `putActivity` names the same two phases, so a change here must be made there
  // too.
  return oneOf(phase, {"done", "failed"});
}

// How long a report stays visible.
Duration lifetime(std::string_view phase) {
  // The row expires at the moment it is written but stays in the table, where it keeps the run
  // from being reopened. Other phases than the two final ones last 60 seconds, so a working agent
  // must report again within a minute to remain visible.
  if (phase == "done") return 0s;
  return phase == "failed" ? 10s : 60s;
}

bool acceptable(const ActivityInput& report) {
  const Time now = Time::now();
  const bool recent = report.observed_at >= now - kMaxReportAge && report.observed_at <= now + kMaxClockLead;
  return recent && clean(report.run_id, kMaxRunIDBytes) && clean(report.source_message_id, kMaxSourceIDBytes) &&
         report.seq >= 1 && contains(kActivityPhases, report.phase);
}

// Refuses a report unless it is about a message that the agent received, and starts a run or belongs to one.
Result<> requireRun(const Querier& tx, std::string_view conversation_id, std::string_view agent_id,
    const ActivityInput& report) {
  // The outer join keeps three cases apart: no row if the message is absent, secret or the agent's
  // own; an empty value if the message is fine but the run is new; otherwise the message that the
  // run was started for.
  const auto run_source_id = TRY(tx.optional<std::string>(R"sql(
      SELECT run.source_message_id
      FROM messages m
      LEFT JOIN agent_activity run ON (run.agent_id, run.conversation_id, run.run_id) = ($1, $2, $3)
      WHERE m.id = $4 AND m.conversation_id = $2 AND m.kind <> 'secret' AND m.sender_id <> $1)sql",
      agent_id, conversation_id, report.run_id, report.source_message_id));
  if (!run_source_id) return fail(404, "message_not_found", "原消息不存在或不可访问");

  const bool started = !run_source_id->empty();
  // A run stays with one message for good, which is why the upsert in `putActivity` need not touch
  // `source_message_id`.
  if (started && *run_source_id != report.source_message_id) {
    return fail(409, "activity_conflict", "执行编号已用于其他消息");
  }
  // A new run opens with number 1, or with its end. As a first report, 4 "failed" is taken, since
  // the earlier ones may have been lost, but 4 "reading" is refused.
  if (!started && report.seq != 1 && !endsRun(report.phase)) {
    return fail(409, "activity_not_started", "执行状态尚未开始");
  }
  return {};
}

// Stores a report in a single upsert on agent, conversation and run. The update applies only to a
// higher `seq` on a run that has not ended: with 5 stored, a late 4 changes nothing, and after
// "done" neither does a 6.
Result<Response> putActivity(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& conversation_id = request.path("id");
  if (!caller.user.isAgent()) return fail(403, "forbidden", "仅数字员工可上报执行状态");
  const auto report = TRY(decode<ActivityInput>(request));
  if (!acceptable(report)) return fail(400, "invalid_activity", "执行状态或时间无效");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, conversation_id, caller, noConversationAccess()));
  TRY(requireRun(tx, conversation_id, caller.user.id, report));

  // Reports may overtake each other, so a run only ever moves forward and never reopens.
  const auto written = TRY(tx.exec(R"sql(
      INSERT INTO agent_activity AS run
        (agent_id, conversation_id, run_id, source_message_id, seq, phase, updated_at, expires_at)
      VALUES ($1, $2, $3, $4, $5, $6, parlivox_now(), parlivox_now() + $7)
      ON CONFLICT (agent_id, conversation_id, run_id) DO UPDATE
      SET seq = excluded.seq, phase = excluded.phase, updated_at = excluded.updated_at, expires_at = excluded.expires_at
      WHERE run.seq < excluded.seq AND run.phase NOT IN ('done', 'failed'))sql",
      caller.user.id, conversation_id, report.run_id, report.source_message_id, report.seq, report.phase,
      lifetime(report.phase)));
  TRY(tx.commit());
  // A report that came too late is no error: it gets 200 with `accepted` false.
  return writeJSON(200, json::object("accepted", written == 1));
}

Result<Response> getActivity(App& app, Request& request) {
  const std::string& conversation_id = request.path("id");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, conversation_id, actor(request), noConversationAccess()));
  // A run also vanishes from the list when its agent is deleted or leaves the conversation, even
  // before it expires.
  const auto runs = TRY(tx.all<ActivityState>(R"sql(
      SELECT run.agent_id, agent.display_name AS agent_name, run.conversation_id, run.run_id, run.source_message_id,
             run.seq, run.phase, run.updated_at, run.expires_at
      FROM agent_activity run
      JOIN users agent ON agent.id = run.agent_id AND agent.deleted_at IS NULL
      JOIN conversation_members m ON m.conversation_id = run.conversation_id AND m.user_id = run.agent_id
      WHERE run.conversation_id = $1 AND run.expires_at > parlivox_now() AND run.phase <> 'done'
      ORDER BY run.updated_at DESC
      LIMIT $2)sql",
      conversation_id, kMaxListedRuns));
  TRY(tx.commit());
  return writeJSON(200, json::object("items", runs, "server_time", Time::now()));
}

}  // namespace

void registerActivity(Router& router) {
  router.add("POST /v1/conversations/{id}/activity", putActivity, internal);
  router.add("GET /v1/conversations/{id}/activity", getActivity, internal);
}

}  // namespace parlivox
