#include "events/stream.h"

#include <map>

#include "core/membership.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

// The events `e` that a member may see, as far as SQL can tell; `member` has the last word on conversations.
// $1 and $2 are the member and its organisation, $3 whether it is a person, and $4 whether a human administrator.
constexpr std::string_view kVisibleEvents = R"sql(
    FROM events e
    WHERE e.user_id = $1 AND e.org_id = $2
      AND e.body_purged_at IS NULL AND (e.delivery_expires_at IS NULL OR e.delivery_expires_at > now())
      AND (e.conversation_id IS NULL OR EXISTS (
        SELECT FROM conversation_members m WHERE m.conversation_id = e.conversation_id AND m.user_id = $1))
      AND ($3 OR e.type <> 'message.created' OR e.data->>'kind' IS DISTINCT FROM 'secret')
      AND (e.type <> 'agent.assignment' OR EXISTS (
        SELECT FROM agent_assignments a JOIN users source ON source.id = a.source_agent_id
        WHERE a.id = e.data->>'id'
          AND ((a.source_org_id = $2 AND ($4 OR source.id = $1 OR ($3 AND source.manager_id = $1)))
            OR (a.target_org_id = $2 AND $4)))))sql";

Result<bool> admitted(const App& app, const Querier& db, const Event& event, const Actor& caller) {
  if (event.conversation_id.empty()) return true;
  return isMember(app, db, event.conversation_id, caller);
}

}  // namespace

Result<int64_t> eventCursor(const Request& request) {
  const std::string& text = request.query("cursor");
  const auto cursor = text.empty() ? 0 : parseInteger(text);
  if (!cursor || *cursor < 0) return fail(400, "invalid_cursor", "游标无效");
  return *cursor;
}

Result<EventPage> readEvents(const App& app, const Querier& db, int64_t cursor, int limit, const Actor& caller) {
  const User& user = caller.user;
  auto events = TRY(db.all<Event>(concat("SELECT e.id, e.type, e.conversation_id, e.data, e.created_at", kVisibleEvents,
                                         " AND e.id > $5 ORDER BY e.id LIMIT $6"),
                                  user.id, user.org_id, user.isHuman(), user.isHumanAdmin(), cursor, limit));

  EventPage page{.next_cursor = events.empty() ? cursor : events.back().id};
  std::map<std::string, bool> verdicts;  // by conversation
  for (Event& event : events) {
    const auto [verdict, is_new] = verdicts.try_emplace(event.conversation_id);
    if (is_new) verdict->second = TRY(admitted(app, db, event, caller));
    if (verdict->second) page.items.push_back(std::move(event));
  }
  return page;
}

Result<bool> stillVisible(const App& app, const Querier& db, const Event& event, const Actor& caller) {
  const User& user = caller.user;
  const bool listed = TRY(db.exists(concat("SELECT", kVisibleEvents, " AND e.id = $5"), user.id, user.org_id,
                                    user.isHuman(), user.isHumanAdmin(), event.id));
  if (!listed) return false;
  return admitted(app, db, event, caller);
}

void recordDelivered(Transaction& tx, int64_t cursor, const Actor& caller) {
  tx.defer(R"sql(
      INSERT INTO devices AS d (user_id, device_id, delivered_cursor) VALUES ($1, $2, $3)
      ON CONFLICT (user_id, device_id) DO UPDATE SET delivered_cursor = GREATEST(d.delivered_cursor, $3))sql",
           caller.user.id, caller.device_id, cursor);
}

Result<int64_t> ack(App& app, const Context& context, int64_t cursor, const Actor& caller) {
  if (cursor < 0) return fault("CursorError", "invalid cursor");
  auto tx = TRY(begin(app, context));
  const auto acknowledged = TRY(tx.optional<int64_t>(R"sql(
      UPDATE devices SET ack_cursor = GREATEST(ack_cursor, $3)
      WHERE user_id = $1 AND device_id = $2 AND delivered_cursor >= $3
      RETURNING ack_cursor)sql",
                                                     caller.user.id, caller.device_id, cursor));
  if (!acknowledged) return fault("CursorError", "cursor not delivered");
  TRY(tx.commit());
  return *acknowledged;
}

}  // namespace parlivox
