// Attachment retention: content that was sent in a message leaves the blob store after the configured number of days.
// The rows stay, marked as expired, and each run leaves its counts in media_retention_runs.
#pragma once

#include <optional>

#include "core/app.h"

namespace parlivox {

// A pass of the sweeper, which never runs it beside itself. It works at its first call, and then once an hour.
class RetentionSweep {
 public:
  void operator()(App& app, const Context& context);

 private:
  std::optional<Context::Clock::time_point> last_run_;
};

}  // namespace parlivox
