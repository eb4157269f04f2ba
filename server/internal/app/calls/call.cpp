/*
 * Supplies the SQL for reading calls, announces their changes, and leaves a message in the
 * conversation when one is over. Code that changes a call builds its statement with
 * `returningCall`, then passes the resulting row to `announceCall` and `recordCall`, in the same
 * transaction. The `record_written` flag on the row keeps the message single however often
 * `recordCall` is reached.
 */
#include "calls/call.h"

#include <fmt/format.h>

#include "core/emit.h"
#include "foundation/crypto.h"
#include "foundation/text.h"
#include "messages/message.h"

namespace parlivox {
namespace {

// Every name needs the alias `c`, and the list must stay a plain one at the end of the statement:
// `endCallsWhere` appends another column to it.
constexpr std::string_view kCallColumns =
    "c.id, c.conversation_id, c.caller_id, c.callee_id, c.state, c.mode, c.created_at, c.expires_at, c.accepted_at, "
    "c.ended_at";

struct CallRecordBody {
  std::string call_id;
  std::string state;
  std::string caller_id;
  std::string callee_id;
  std::string mode;
  std::string text;
  OmitNull<int64_t> duration_seconds;
};
BOOST_DESCRIBE_STRUCT(CallRecordBody, (), (call_id, state, caller_id, callee_id, mode, text, duration_seconds))

// Both times are the starts of transactions, which need not get the global lock in the order they started.
std::optional<int64_t> durationSeconds(const Call& call) {
  // A missed or rejected call has an `ended_at` too, but no duration.
  if (call.state != "ended" || !call.accepted_at || !call.ended_at) return std::nullopt;
  return std::max<int64_t>((*call.ended_at - *call.accepted_at) / 1s, 0);
}

std::string summary(const Call& call) {
  if (const auto seconds = durationSeconds(call)) {
    // Minutes are not carried into hours: 3725 seconds read as 62:05.
    return fmt::format("{} {:02}:{:02}", call.video() ? "视频通话时长" : "通话时长", *seconds / 60, *seconds % 60);
  }
  const std::string_view mode_word = call.video() ? "视频通话" : "语音通话";
  if (call.state == "missed") return concat(mode_word, "未接听");
  if (call.state == "rejected") return concat(mode_word, "已被拒接");
  if (call.state == "cancelled") return concat("已取消", mode_word);
  return concat(mode_word, "已结束");
}

CallRecordBody callRecordBody(const Call& call) {
  return {
      .call_id = call.id,
      .state = call.state,
      .caller_id = call.caller_id,
      .callee_id = call.callee_id,
      .mode = call.mode,
      .text = summary(call),
      .duration_seconds = durationSeconds(call),
  };
}

}  // namespace

std::string selectCalls(std::string_view rest) {
  return concat("SELECT ", kCallColumns, " FROM calls c ", rest);
}

// PostgreSQL returns the row as it is after the update, so the caller sees the new state and
// times.
std::string returningCall(std::string_view statement) {
  return concat(statement, " RETURNING ", kCallColumns);
}

void announceCall(Transaction& tx, std::string_view org_id, const Call& call) {
  emit(tx, org_id, call.conversation_id, "call.updated", call, {call.caller_id, call.callee_id});
}

Result<> recordCall(Transaction& tx, std::string_view org_id, const Call& call) {
  if (call.live()) return {};
  // The update is both test and mark. Of two transactions, the second waits for the row, finds the
  // flag set and changes nothing. If storing fails below, rolling back clears the mark too.
  const auto marked =
      TRY(tx.exec("UPDATE calls SET record_written = true WHERE id = $1 AND NOT record_written", call.id));
  if (marked == 0) return {};

  // The caller is the sender whoever ended the call. The `client_message_id` is new each time, so
  // it cannot catch duplicates; the flag above does.
  const ServerMessage draft{
      .conversation_id = call.conversation_id,
      .sender_id = call.caller_id,
      .client_message_id = "call-record-" + newID(),
      .kind = "call_record",
      .body = json::Raw(json::encode(callRecordBody(call))),
      .created_at = call.ended_at,
  };
  const Message record = TRY(storeServerMessage(tx, draft));
  // Not `message.created`: a record is no news worth a push, or an agent's reply.
  emit(tx, org_id, call.conversation_id, "call.recorded", record);
  return {};
}

}  // namespace parlivox
