/*
 * Reads many callers' event streams with one event query, and raises their devices' cursors in
 * batches. The positions are split into parallel arrays that PostgreSQL unnests into rows, and an
 * ordinal leads a result back to its index in the input. Visibility is settled in two steps: SQL
 * filters the events, then `admitted` checks membership for those that belong to a conversation.
 * Reading moves no stored cursor; `recordDelivered` raises the delivered one, and `ack` accepts
 * nothing beyond it.
 */
#include "events/stream.h"

#include <map>

#include "core/membership.h"

namespace parlivox {
namespace {

// The events `e` that `caller` may see, as far as SQL can tell; `admitListedMember` has the last word.
constexpr std::string_view kVisibleEvents = R"sql(
    FROM events e
    WHERE e.user_id = caller.id AND e.org_id = caller.org_id
      AND e.body_purged_at IS NULL AND (e.delivery_expires_at IS NULL OR e.delivery_expires_at > parlivox_now())
      AND (e.conversation_id IS NULL OR (
        SELECT true FROM conversation_members m WHERE m.conversation_id = e.conversation_id AND m.user_id = caller.id))
      AND (caller.human OR e.type <> 'message.created' OR e.data->>'kind' IS DISTINCT FROM 'secret')
      AND (e.type <> 'agent.assignment' OR (
        SELECT (a.source_org_id = caller.org_id
                AND (caller.admin OR source.id = caller.id OR (caller.human AND source.manager_id = caller.id)))
            OR (a.target_org_id = caller.org_id AND caller.admin)
        FROM agent_assignments a JOIN users source ON source.id = a.source_agent_id
        WHERE a.id = e.data->>'id')))sql";

struct EventRow : Event, ConversationOwnership {
  // Zero-based index into the positions asked for; the query subtracts one because SQL ordinals
  // start at 1.
  size_t position = 0;
};
BOOST_DESCRIBE_STRUCT(EventRow, (Event, ConversationOwnership), (position))

auto ofUser(const StreamPositions& positions, auto pick) {
  // Keeps the order of `positions`, as the other two column helpers do, so that `unnest` pairs
  // values of the same caller.
  return pg::column(positions, [&](const StreamPosition& one) { return std::invoke(pick, one.caller->user); });
}

auto deviceIDs(const StreamPositions& positions) {
  return pg::column(positions, [](const StreamPosition& one) { return one.caller->device_id; });
}

auto cursors(const StreamPositions& positions) {
  return pg::column(positions, &StreamPosition::cursor);
}

// Up to `limit` events for each position, whose ids stand in `relation` to its cursor.
Result<std::vector<EventRow>> selectEvents(const Querier& db, const StreamPositions& positions,
    std::string_view columns, std::string_view relation, int limit) {
  // The limit sits inside the lateral join and so holds per caller: two callers with a limit of 50
  // may get 100 rows. Rows of different callers interleave, but those of one caller ascend by id,
  // which `readEvents` relies on. `columns` and `relation` become SQL text, so pass only fixed
  // strings.
  return db.all<EventRow>(concat(R"sql(
      SELECT caller.position - 1 AS position, e.*, c.org_id, c.management_manager_id, c.management_employee_id
      FROM unnest($1::text[], $2::text[], $3::boolean[], $4::boolean[], $5::bigint[])
        WITH ORDINALITY AS caller (id, org_id, human, admin, cursor, position)
      CROSS JOIN LATERAL (
        SELECT )sql",
                              columns, kVisibleEvents, " AND e.id ", relation, R"sql( caller.cursor
        ORDER BY e.id LIMIT $6) e
      LEFT JOIN LATERAL (SELECT * FROM conversations WHERE id = e.conversation_id LIMIT 1) c ON true
      ORDER BY e.id)sql"),
      ofUser(positions, &User::id), ofUser(positions, &User::org_id), ofUser(positions, &User::isHuman),
      ofUser(positions, &User::isHumanAdmin), cursors(positions), limit);
}

Result<bool> admitted(const App& app, const Querier& db, const EventRow& row, const Actor& caller) {
  // An event outside any conversation has no membership to check, so the SQL filter alone decides.
  if (row.conversation_id.empty()) return true;
  return permitted(admitListedMember(app, db, row, caller));
}

}  // namespace

Result<int64_t> eventCursor(const Request& request) {
  const std::string& text = request.query("cursor");
  const auto cursor = text.empty() ? 0 : parseInteger(text);
  if (!cursor || *cursor < 0) return fail(400, "invalid_cursor", "游标无效");
  return *cursor;
}

Result<std::vector<EventPage>> readEvents(const App& app, const Querier& db, const StreamPositions& positions,
    int limit) {
  auto rows = TRY(selectEvents(db, positions, "e.id, e.type, e.conversation_id, e.data, e.created_at", ">", limit));

  std::vector<EventPage> pages;
  // A position without rows keeps its own cursor, so an empty page never sends the client back to
  // the start.
  for (const StreamPosition& position : positions) pages.push_back({.next_cursor = position.cursor});
  std::vector<int> counts(positions.size());
  std::map<std::pair<size_t, std::string>, bool> verdicts;  // by position and conversation
  for (EventRow& row : rows) {
    // One check serves all rows of a conversation for the same position: 50 events from one
    // conversation cost a single membership check.
    const auto [verdict, is_new] = verdicts.try_emplace({row.position, row.conversation_id});
    if (is_new) verdict->second = TRY(admitted(app, db, row, *positions[row.position].caller));
    EventPage& page = pages[row.position];
    // Refused rows advance the cursor and count towards the limit as well. From cursor 10 with a
    // limit of 2, if 11 is shown and 12 refused, the page holds 11, continues after 12 and is
    // full. Otherwise a run of refused events would be read again and again.
    page.next_cursor = row.id;
    page.full = ++counts[row.position] == limit;
    if (verdict->second) page.items.push_back(std::move(static_cast<Event&>(row)));
  }
  return pages;
}

Result<std::vector<bool>> stillVisible(const App& app, const Querier& db, const StreamPositions& positions) {
  std::vector<bool> visible(positions.size());
  for (const EventRow& row : TRY(selectEvents(db, positions, "e.id, e.conversation_id", "=", 1))) {
    // A position whose event the query did not return, because it expired for instance, stays
    // false.
    visible[row.position] = TRY(admitted(app, db, row, *positions[row.position].caller));
  }
  return visible;
}

// A device may be named twice, by two sockets of its own. So it may in `ack`.
void recordDelivered(Transaction& tx, const StreamPositions& positions) {
  // Duplicates are reduced to their highest cursor first, since PostgreSQL refuses an upsert that
  // touches the same row twice. GREATEST keeps a late, lower cursor from moving the device back:
  // 20 after 30 leaves 30.
  if (positions.empty()) return;
  tx.defer(R"sql(
      INSERT INTO devices AS d (user_id, device_id, delivered_cursor)
      SELECT user_id, device_id, max(cursor)
      FROM unnest($1::text[], $2::text[], $3::bigint[]) AS sent (user_id, device_id, cursor)
      GROUP BY user_id, device_id
      ON CONFLICT (user_id, device_id)
      DO UPDATE SET delivered_cursor = GREATEST(d.delivered_cursor, excluded.delivered_cursor))sql",
      ofUser(positions, &User::id), deviceIDs(positions), cursors(positions));
}

Result<std::vector<std::optional<int64_t>>> ack(Transaction& tx, const StreamPositions& positions) {
  // Positions start without a value, and only those in the returned rows get one. Say a device
  // with 12 delivered is named three times, with 9, 11 and 15: 15 is filtered out, the maximum of
  // the rest is 11, and the first two positions both get 11, or the stored cursor if that is
  // higher. A device without a row has no delivered cursor to compare with, so its position is
  // refused too.
  std::vector<std::optional<int64_t>> acknowledged(positions.size());
  if (positions.empty()) return acknowledged;
  const auto raised = TRY(tx.all<std::tuple<std::vector<size_t>, int64_t>>(R"sql(
      UPDATE devices d SET ack_cursor = GREATEST(d.ack_cursor, accepted.cursor)
      FROM (
        SELECT user_id, device_id, max(cursor) AS cursor, array_agg(position - 1) AS positions
        FROM unnest($1::text[], $2::text[], $3::bigint[]) WITH ORDINALITY AS asked (user_id, device_id, cursor, position)
        WHERE cursor BETWEEN 0 AND (
          SELECT delivered_cursor FROM devices WHERE user_id = asked.user_id AND device_id = asked.device_id)
        GROUP BY user_id, device_id) accepted
      WHERE d.user_id = accepted.user_id AND d.device_id = accepted.device_id
      RETURNING accepted.positions, d.ack_cursor)sql",
      ofUser(positions, &User::id), deviceIDs(positions), cursors(positions)));
  for (const auto& [accepted, cursor] : raised) {
    for (const size_t position : accepted) acknowledged[position] = cursor;
  }
  return acknowledged;
}

}  // namespace parlivox
