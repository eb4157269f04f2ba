// The conditional headers of a GET or HEAD request (RFC 9110, section 13).
#pragma once

#include <optional>
#include <string>

#include "foundation/time.h"
#include "http/message.h"

namespace parlivox::http {

// What identifies the current content. Either may be missing.
struct Validators {
  std::string etag;              // with its quotes
  std::optional<Time> modified;  // in whole seconds
};

enum class Precondition { met, not_modified, failed };

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since.
Precondition evaluatePreconditions(const Headers& request, const Validators& current);

// False when If-Range names other content, so that the client must get the whole.
bool rangeApplies(const Headers& request, const Validators& current);

}  // namespace parlivox::http
