#include "events/routes.h"

#include "core/transaction.h"
#include "events/socket.h"
#include "events/stream.h"
#include "identity/presence.h"

namespace parlivox {
namespace {

struct Acknowledgement {
  int64_t cursor = 0;
};
BOOST_DESCRIBE_STRUCT(Acknowledgement, (), (cursor))

Result<Response> events(App& app, Request& request) {
  const Actor& caller = actor(request);
  const int64_t cursor = TRY(eventCursor(request));
  const EventPage page = TRY(readEvents(app, database(app, request), cursor, limitParam(request), caller));

  auto tx = TRY(begin(app, request.context()));
  if (page.next_cursor > cursor) recordDelivered(tx, page.next_cursor, caller);
  recordPresence(tx, caller.user.id, caller.device_id);
  TRY(tx.commit());
  return writeJSON(200, page);
}

Result<Response> ackEvents(App& app, Request& request) {
  const auto input = TRY(decode<Acknowledgement>(request));
  const int64_t cursor = TRY_OR(ack(app, request.context(), input.cursor, actor(request)),
                                fail(409, "cursor_not_delivered", "确认游标超出已投递范围"));
  return writeJSON(200, Acknowledgement{cursor});
}

}  // namespace

void registerEvents(Router& authenticated) {
  authenticated.add("GET /v1/events", events, internal);
  authenticated.add("POST /v1/events/ack", ackEvents, internal);
  authenticated.add("GET /v1/events/ws", eventsWS, internal);
}

}  // namespace parlivox
