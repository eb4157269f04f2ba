// One page of a conversation's messages, read without a transaction or the global lock.

#include <limits>

#include "conversations/conversation.h"
#include "core/membership.h"
#include "messages/message.h"
#include "messages/routes.h"

namespace parlivox {
namespace {

// Where a page starts, exclusively, and which way it runs from there.
struct Position {
  // Zero starts a forward page at the oldest message.
  int64_t seq = 0;
  bool backwards = false;
};

Failure invalidCursor(std::string_view reason) {
  return fail(400, "invalid_cursor", reason);
}

Result<bool> parseBackwards(std::string_view text) {
  if (oneOf(text, {"1", "t", "T", "TRUE", "true", "True"})) return true;
  if (oneOf(text, {"", "0", "f", "F", "FALSE", "false", "False"})) return false;
  return invalidCursor("backwards 参数无效");
}

// A sign or garbage is refused here, so the bounds in the statements are never negative.
Result<int64_t> parseSeq(std::string_view text) {
  const auto seq = parseInteger(text);
  if (!seq || *seq < 0) return invalidCursor("序号无效");
  return *seq;
}

Result<Position> requestedPosition(const Request& request) {
  const std::string& after = request.query("after_seq");
  const std::string& before = request.query("before_seq");
  if (!after.empty() && !before.empty()) return invalidCursor("after_seq 与 before_seq 不能同时使用");
  // Read before `before_seq` is acted on, so an invalid flag is refused even where it would change
  // nothing.
  const bool from_newest = TRY(parseBackwards(request.query("backwards")));
  if (!before.empty()) return Position{.seq = TRY(parseSeq(before)), .backwards = true};

  // Parsed even if `backwards` then sets it aside, so a malformed number does not pass unnoticed.
  const int64_t after_seq = after.empty() ? 0 : TRY(parseSeq(after));
  // The bound is exclusive and no real message comes near the maximum, so the page starts at the
  // newest one. By comparison, `before_seq=50` starts at 49 and runs down.
  if (from_newest) return Position{.seq = std::numeric_limits<int64_t>::max(), .backwards = true};
  return Position{.seq = after_seq};
}

// One row beyond the page tells whether there are more.
const std::string& pageStatement(bool backwards) {
  // Both statements take the same four parameters, so one list of arguments serves either
  // direction. `$2` is the caller's kind: only humans are shown secrets.
  const auto page = [](std::string_view range) {
    return selectMessages(concat("WHERE m.conversation_id = $1 AND ", kBodyHeld,
        " AND (m.kind <> 'secret' OR $2 = 'human') AND ", range, " LIMIT $4"));
  };
  static const std::string forwards = page("m.seq > $3 ORDER BY m.seq");
  static const std::string from_newest = page("m.seq < $3 ORDER BY m.seq DESC");
  return backwards ? from_newest : forwards;
}

Result<Response> messages(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& conversation_id = request.path("id");
  const auto db = database(app, request);
  // An invalid cursor is held back until membership is settled, so that an outsider learns of the
  // missing access and not of the cursor.
  const Result<Position> from = requestedPosition(request);
  if (!from) {
    TRY(member(app, db, conversation_id, caller, noConversationAccess()));
    return Failure(from.error());
  }
  const int limit = limitParam(request);

  // With a limit of 50 this asks for 51 rows. If all 51 arrive, `has_more` is true and the last
  // one read, the farthest from the cursor, is left out of the page.
  pg::Statement read(pageStatement(from->backwards), conversation_id, caller.user.kind, from->seq, limit + 1);
  const pg::Rows rows = TRY(readAsMember(app, db, conversation_id, caller, std::move(read), noConversationAccess));
  const bool has_more = rows.size() > limit;
  const json::Written page = TRY(rows.array<Message>(has_more ? limit : rows.size(), from->backwards));
  return writeJSON(200, json::object("items", page, "has_more", has_more));
}

}  // namespace

void registerMessageHistory(Router& router) {
  router.add("GET /v1/conversations/{id}/messages", messages, internal);
}

}  // namespace parlivox
