// Requests to outside services, over libcurl. Certificates and host names are verified; redirects are not followed.
#pragma once

#include <memory>
#include <string>

#include "http/message.h"

namespace parlivox::http {

struct Reply {
  long status = 0;
  std::string body;  // cut off at the limit
};

// Keeps its connection between requests. For one thread at a time, and never while a transaction is open.
class Client {
 public:
  Client(Duration timeout, size_t max_reply_bytes);

  // Any status is a reply. Fails when there is none within the timeout, which covers the whole exchange.
  Result<Reply> post(const Context& context, const std::string& url, const Fields& headers, const std::string& body);

 private:
  Duration timeout_;
  size_t max_reply_bytes_;
  std::unique_ptr<void, void (*)(void*)> handle_;
};

}  // namespace parlivox::http
