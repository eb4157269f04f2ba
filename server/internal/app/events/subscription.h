// All the database work of one event socket.
#pragma once

#include <string>

#include "events/stream.h"

namespace parlivox {

class Subscription {
 public:
  // `context` carries the caller and ends with the socket.
  Subscription(App& app, Context context, std::string token);

  // Whether the token still authenticates and the caller still holds its lease.
  Result<> revalidate() const;

  Result<EventPage> read(int64_t cursor, int limit) const;

  // Checks the caller and the event once more and records the event as delivered. False when it must be skipped.
  Result<bool> deliver(const Event& event) const;

  Result<> acknowledge(int64_t cursor) const;
  Result<> refreshPresence() const;

 private:
  App& app_;
  const Context context_;
  const Actor& caller_;
  const std::string token_;
};

}  // namespace parlivox
