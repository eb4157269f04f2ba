// The client of the push provider's REST interface.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "foundation/json.h"
#include "http/client.h"

namespace parlivox {

struct Notification {
  std::string request_id;  // the same for every attempt, so that the provider can drop a repeat
  std::string push_id;
  int64_t event_id = 0;
  bool is_call = false;
  std::string payload;  // JSON for the app
  Duration time_to_live{};
};

// Keeps its access token between notifications. For one thread at a time.
class GetuiClient {
 public:
  explicit GetuiClient(const Config& config);

  // Succeeds when the provider confirms delivery. A refusal is final; any other failure is worth another attempt.
  Result<> send(const Context& context, const Notification& notification);

 private:
  Result<> authenticate(const Context& context);

  // Gives the `data` of an answer that reports success.
  Result<json::Raw> request(const Context& context, std::string_view path, const json::Raw& body);

  const Config& config_;
  http::Client client_;
  std::string token_;
  Time token_expires_;
};

}  // namespace parlivox
