// A member's event stream, and the two cursors that each of its devices keeps in it.
#pragma once

#include <string>
#include <vector>

#include "core/handler.h"

namespace parlivox {

struct Event {
  int64_t id = 0;
  std::string type;
  OmitEmpty<std::string> conversation_id;
  json::Raw data;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(Event, (), (id, type, conversation_id, data, created_at))

struct EventPage {
  std::vector<Event> items;
  int64_t next_cursor = 0;  // past everything that was looked at, shown or not
  bool full = false;        // the limit was reached, so more may follow; not sent
};
BOOST_DESCRIBE_STRUCT(EventPage, (), (items, next_cursor))

// The query parameter `cursor`, zero when absent, or 400 `invalid_cursor`.
Result<int64_t> eventCursor(const Request& request);

// Everything below works on many streams in one statement. A single caller is a batch of one.
struct StreamPosition {
  const Actor* caller;
  int64_t cursor;
};
using StreamPositions = std::vector<StreamPosition>;

// For each position, what its caller may see of the next `limit` events, in order.
Result<std::vector<EventPage>> readEvents(const App& app, const Querier& db, const StreamPositions& positions,
    int limit);

// For each position, whether its caller may still see the event right there.
Result<std::vector<bool>> stillVisible(const App& app, const Querier& db, const StreamPositions& positions);

// Raises the devices' delivered cursors. A deferred statement of `tx`.
void recordDelivered(Transaction& tx, const StreamPositions& positions);

// Raises the devices' acknowledged cursors, and gives the new value of each. A position that is negative or beyond
// the delivered cursor changes nothing and gets no value.
Result<std::vector<std::optional<int64_t>>> ack(Transaction& tx, const StreamPositions& positions);

}  // namespace parlivox
