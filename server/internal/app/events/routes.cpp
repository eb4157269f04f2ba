/*
 * Serves a device's event stream over HTTP. A poll reads one page after the client's cursor,
 * records how far that page reaches as delivered, and commits before it answers. An
 * acknowledgement is accepted only up to the delivered cursor, so events have to be delivered
 * before they can be acknowledged.
 */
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
  const auto pages = TRY(readEvents(app, database(app, request), {{&caller, cursor}}, limitParam(request)));
  const EventPage& page = pages.front();

  auto tx = TRY(begin(app, request.context()));
  // With nothing new, the page's cursor equals the request's, as 40 after 40, and the delivered
  // cursor is left alone.
  if (page.next_cursor > cursor) recordDelivered(tx, {{&caller, page.next_cursor}});
  recordPresence(tx, {deviceOf(caller)});
  TRY(tx.commit());
  return writeJSON(200, page);
}

Result<int64_t> acknowledge(App& app, const Request& request, int64_t cursor) {
  auto tx = TRY(begin(app, request.context()));
  const auto acknowledged = TRY(ack(tx, {{&actor(request), cursor}})).front();
  if (!acknowledged) {
    TRY(tx.rollback());  // the refusal too holds only once what it read is durable
    return fail(409, "cursor_not_delivered", "确认游标超出已投递范围");
  }
  TRY(tx.commit());
  // This may exceed the cursor asked for: acknowledging 5 after 9 gives 9.
  return *acknowledged;
}

Result<Response> ackEvents(App& app, Request& request) {
  const auto input = TRY(decode<Acknowledgement>(request));
  const int64_t cursor = TRY(acknowledge(app, request, input.cursor));
  return writeJSON(200, Acknowledgement{cursor});
}

}  // namespace

// The socket route keeps a reference to `hub`, which must outlive the router.
void registerEvents(Router& authenticated, EventHub& hub) {
  authenticated.add("GET /v1/events", events, internal);
  authenticated.add("POST /v1/events/ack", ackEvents, internal);
  authenticated.add("GET /v1/events/ws", std::bind_front(eventsWS, std::ref(hub)), internal);
}

}  // namespace parlivox
