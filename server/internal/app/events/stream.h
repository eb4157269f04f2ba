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
};
BOOST_DESCRIBE_STRUCT(EventPage, (), (items, next_cursor))

// The query parameter `cursor`, zero when absent, or 400 `invalid_cursor`.
Result<int64_t> eventCursor(const Request& request);

// What the caller may see of the next `limit` events after `cursor`, in order.
Result<EventPage> readEvents(const App& app, const Querier& db, int64_t cursor, int limit, const Actor& caller);

// Whether the caller may still see an event that was read a moment ago.
Result<bool> stillVisible(const App& app, const Querier& db, const Event& event, const Actor& caller);

// Raises the device's delivered cursor. A deferred statement of `tx`.
void recordDelivered(Transaction& tx, int64_t cursor, const Actor& caller);

// Raises the device's acknowledged cursor, and gives its new value. Fails beyond the delivered cursor.
Result<int64_t> ack(App& app, const Context& context, int64_t cursor, const Actor& caller);

}  // namespace parlivox
