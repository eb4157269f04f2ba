/*
 * Sends one POST at a time over a libcurl handle that outlives the call, and returns whatever
 * status and body come back. `post` sets every option anew, blocks the calling thread until the
 * transfer ends, and resets the handle before the locals it points to go away. Both callbacks
 * share the `Transfer` on its stack: one collects the body up to the limit, the other ends the
 * transfer once the caller's context has ended.
 */
#include "http/client.h"

#include <curl/curl.h>

#include "foundation/text.h"

namespace parlivox::http {
namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Transfer {
  const Context& context;
  size_t limit;
  Reply reply;
};

Failure clientError(std::string_view reason) {
  return fault("http::ClientError", reason);
}

// The static runs the global initialisation once, even when several threads build their first
// client together. A null handle is not reported here but by each `post`.
CURL* newHandle() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  return initialised == CURLE_OK ? curl_easy_init() : nullptr;
}

// A value may come from the service itself, as a token does, and must not be able to add lines.
Result<HeaderList> listOf(const Fields& headers) {
  // An empty `Expect:` stops libcurl from holding back larger bodies until a 100 Continue. Since
  // the list is never empty, later appends keep its head, and `list` stays the owner.
  HeaderList list(curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    if (hasControl(value)) return clientError("invalid header value");
    if (!list || curl_slist_append(list.get(), concat(name, ": ", value).c_str()) == nullptr) {
      return clientError("out of memory");
    }
  }
  return list;
}

// Taking less than is offered ends the transfer.
size_t onData(char* data, size_t, size_t count, void* opaque) {
  auto& transfer = *static_cast<Transfer*>(opaque);
  // With a limit of 100 and 90 bytes held, a piece of 30 yields 10, and the short count makes
  // libcurl stop.
  const size_t taken = std::min(count, transfer.limit - transfer.reply.body.size());
  transfer.reply.body.append(data, taken);
  return taken;
}

// Called at least once a second.
int onProgress(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(opaque)->context.ended() ? 1 : 0;
}

}  // namespace

Client::Client(Duration timeout, size_t max_reply_bytes)
    : timeout_(timeout), max_reply_bytes_(max_reply_bytes), handle_(newHandle(), curl_easy_cleanup) {}

Result<Reply> Client::post(const Context& context, const std::string& url, const Fields& headers,
    const std::string& body) {
  CURL* curl = handle_.get();
  if (curl == nullptr) return clientError("libcurl unavailable");
  const HeaderList header_list = TRY(listOf(headers));
  Transfer transfer{context, max_reply_bytes_};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ / 1ms));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  // libcurl does not copy the body, so it must stay alive until the transfer is over. The explicit
  // size lets it contain null bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this, libcurl would not call `onProgress` at all.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode outcome = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  curl_easy_reset(curl);  // forgets the pointers above, but not the connection

  // A write error means that `onData` reached the limit, so the shortened body still counts as a
  // reply.
  const bool cut_off = outcome == CURLE_WRITE_ERROR;
  if (outcome != CURLE_OK && !cut_off) return clientError(curl_easy_strerror(outcome));
  return std::move(transfer.reply);
}

}  // namespace parlivox::http
