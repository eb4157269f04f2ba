// Works off the push queue, which a trigger on `events` fills: one job for each session with a phone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/app.h"
#include "push/getui.h"

namespace parlivox {

inline constexpr Duration kNotificationLifetime = 2h;

// Lets a phone tell which login a push is meant for, without the session's id leaving the server.
std::string pushBinding(std::string_view session_id);

// One pass a call: claims some due jobs, and sends those that are still wanted. Failures show only in the queue.
class PushSweep {
 public:
  explicit PushSweep(const Config& config) : provider_(std::make_shared<GetuiClient>(config)) {}

  void operator()(App& app, const Context& context) const;

 private:
  std::shared_ptr<GetuiClient> provider_;
};

}  // namespace parlivox
