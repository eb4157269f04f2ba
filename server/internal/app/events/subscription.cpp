/*
 * Does the database work of one event socket on behalf of the caller in its context. Reading and
 * delivering first check the token and the lease again, so a lapsed caller gets an error instead
 * of events. A delivery is committed before `deliver` returns true.
 */
#include "events/subscription.h"

#include "core/authentication.h"
#include "core/transaction.h"
#include "identity/presence.h"

namespace parlivox {

// `caller_` points into `context_`, which must therefore be declared before it and hold an Actor.
Subscription::Subscription(App& app, Context context, std::string token)
    : app_(app), context_(std::move(context)), caller_(*context_.find<Actor>()), token_(std::move(token)) {}

Result<> Subscription::revalidate() const {
  const auto db = app_.db.querier(context_);
  TRY(authenticate(app_, db, token_, caller_.device_id));
  return agentLease(db, caller_);
}

Result<EventPage> Subscription::read(int64_t cursor, int limit) const {
  TRY(revalidate());
  return readEvents(app_, app_.db.querier(context_), cursor, limit, caller_);
}

Result<bool> Subscription::deliver(const Event& event) const {
  TRY(revalidate());
  if (!TRY(stillVisible(app_, app_.db.querier(context_), event, caller_))) return false;
  auto tx = TRY(begin(app_, context_));
  recordDelivered(tx, event.id, caller_);
  TRY(tx.commit());
  return true;
}

Result<> Subscription::acknowledge(int64_t cursor) const {
  TRY(ack(app_, context_, cursor, caller_));
  return {};
}

Result<> Subscription::refreshPresence() const {
  return touch(app_, context_, caller_);
}

}  // namespace parlivox
