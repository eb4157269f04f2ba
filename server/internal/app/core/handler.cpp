#include "core/handler.h"

#include <stdexcept>

#include "core/transaction.h"
#include "foundation/log.h"
#include "http/websocket.h"
#include "pg/querier.h"

namespace parlivox {
namespace {

constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 200;
constexpr int kInternalError = 500;
constexpr int kUnavailable = 503;
constexpr std::string_view kRetryAfterSeconds = "5";

// Keeps the type of the error, for the log line that the router writes.
Error unexpected(const Error& cause, std::string_view message) {
  Error answer = featureFailure(kInternalError, "internal_error", message);
  answer.type = cause.type;
  return answer;
}

// By the route and the error's type alone, since the path and the error's text may hold a client's data.
void logServerError(const Request& request, const Error& answer) {
  const std::string_view request_id = managementRequestID(request.context());
  if (request_id.empty()) {
    logError("request failed",
        {{"route", request.pattern()}, {"method", request.method()}, {"error_type", answer.type}});
  } else {
    logError("request failed", {{"route", request.pattern()}, {"method", request.method()}, {"error_type", answer.type},
                                   {"request_id", request_id}});
  }
}

// Nothing may keep such a text, whichever field it came in, so it is refused as the client's own fault.
Error unstorableText() {
  return featureFailure(400, "invalid_text", "内容包含无法保存的字符");
}

// The database is out of reach, so nothing can be told of what was asked: the client asks again shortly.
Error unavailable(const Error& cause) {
  Error answer = featureFailure(kUnavailable, "database_unavailable", "数据库暂时不可用，请稍后重试");
  answer.type = cause.type;
  return answer;
}

// The request was cut off before it was done: its client went away, or the server is stopping. Neither is a fault,
// and a client that is still there asks again.
Error cancelled() {
  return featureFailure(kUnavailable, "server_unavailable", "服务暂时不可用，请稍后重试");
}

}  // namespace

Error internal(const Error& error) {
  if (error.refused()) return error;
  if (error.unavailable()) return unavailable(error);
  if (error.cancelled()) return cancelled();
  if (error.forbidden()) return featureFailure(401, "unauthorized", "运行实例已失效，请重新连接");
  if (error.unstorable()) return unstorableText();
  return unexpected(error, "服务暂时不可用");
}

Error featureFail(const Error& error) {
  if (error.refused()) return error;
  if (error.forbidden()) return featureFailure(401, "unauthorized", "登录状态或数字员工实例已失效，请重新连接");
  if (error.unstorable()) return unstorableText();
  if (error.noRows()) return featureFailure(404, "not_found", "未找到资源");
  return unexpected(error, "操作暂时无法完成");
}

Response writeFailure(App& app, const Request& request, const Error& error, ErrorWriter writer) {
  if (error.unavailable() || error.cancelled()) return writeUnavailable(app, request, error);
  const Error refusal = internal(writer(error));
  if (refusal.status == kInternalError) logServerError(request, refusal);
  return writeRefusal(refusal);
}

Response writeUnavailable(App& app, const Request& request, const Error& fault) {
  tellFault(app, request, fault);
  return writeRefusal(fault.cancelled() ? cancelled() : unavailable(fault));
}

void tellFault(App& app, const Request& request, const Error& fault) {
  if (fault.cancelled()) return;
  if (fault.unavailable()) return app.reporter.met(fault);
  logServerError(request, fault);
}

// Whatever makes a server unavailable passes, so a client is told when to ask again.
Response writeRefusal(const Error& refusal) {
  Response response =
      writeJSON(refusal.status, json::object("error", json::object("code", refusal.code, "message", refusal.message)));
  if (refusal.status == kUnavailable) response.headers.add("Retry-After", kRetryAfterSeconds);
  return response;
}

Response detail::jsonResponse(int status, std::string body) {
  Response response{.status = status, .body = std::move(body += '\n')};
  response.headers.add("Content-Type", "application/json; charset=utf-8");
  response.headers.add("Cache-Control", "no-store");
  return response;
}

Error detail::invalidJSON(const Error& cause) {
  return featureFailure(400, "invalid_json", json::isTrailingData(cause) ? "只允许一个 JSON 对象" : "请求格式不正确");
}

Response writeOK() {
  return writeJSON(200, json::object("ok", true));
}

const Actor& actor(const Request& request) {
  const auto* caller = request.context().find<Actor>();
  if (caller == nullptr) throw std::logic_error("actor() outside the authenticated router");
  return *caller;
}

int limitParam(const Request& request) {
  const std::string_view text = request.query("limit");
  if (const auto limit = parseInteger(text)) {
    return *limit < 1 ? kDefaultPageSize : static_cast<int>(std::min<int64_t>(*limit, kMaxPageSize));
  }
  const std::string_view digits = text.substr(text.starts_with('+') ? 1 : 0);
  const bool overflowed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return overflowed ? kMaxPageSize : kDefaultPageSize;
}

void Router::add(std::string_view pattern, Handler handler, ErrorWriter writer, http::BodyMode mode) {
  auto serve = [&app = app_, handler = std::move(handler), writer](Request& request) {
    // Whatever the handler answers may rest on other callers' writes that it read in a shared transaction, and is
    // true only once they have committed; when they have not, it fails as a write of its own would.
    // So is how long it may wait on the database in all, once for a request that passes through routers within routers;
    // a socket that it opens lives on without that bound.
    const pg::Reliance reliance;
    Context context = request.context().with(reliance);
    if (context.find<pg::Budget>() == nullptr) context = context.with(pg::Budget(app.config.database_request_timeout));
    request.setContext(std::move(context));
    // A stray exception is answered by `internal`, whichever writer the route has.
    auto answer = guarded([&]() -> Result<Response> { return TRY_VIA(writer, handler(app, request)); });
    if (const auto failed = reliance.failure()) answer = Failure(*failed);
    if (answer && answer->upgrade) answer->upgrade->context = answer->upgrade->context.with(pg::Budget());
    return answer ? *std::move(answer) : writeFailure(app, request, answer.error(), writer);
  };
  table_.add(pattern, std::move(serve), mode);
}

}  // namespace parlivox
