// Calls as clients see them, and what every change of a call's state brings with it.
//
// A call is live while it is "ringing" or "accepted". Nothing leaves the other states: "rejected", "cancelled",
// "ended" and "missed".
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "foundation/record.h"

namespace parlivox {

struct Call {
  std::string id;
  std::string conversation_id;
  std::string caller_id;
  std::string callee_id;
  std::string state;
  std::string mode;  // "audio" or "video"
  Time created_at;
  Time expires_at;  // the end of ringing
  OmitNull<Time> accepted_at;
  OmitNull<Time> ended_at;

  bool ringing() const { return state == "ringing"; }
  bool accepted() const { return state == "accepted"; }
  bool live() const { return ringing() || accepted(); }
  bool video() const { return mode == "video"; }
  bool hasParty(std::string_view user_id) const { return user_id == caller_id || user_id == callee_id; }
};
BOOST_DESCRIBE_STRUCT(Call, (),
    (id, conversation_id, caller_id, callee_id, state, mode, created_at, expires_at, accepted_at, ended_at))

// Statements that give `Call` rows. The table is called `c`.
//   selectCalls("WHERE c.id = $1")
//   returningCall("UPDATE calls c SET ... WHERE c.id = $1")
std::string selectCalls(std::string_view rest);
std::string returningCall(std::string_view statement);

// The condition that the call `c` is live.
inline constexpr std::string_view kCallLive = "c.state IN ('ringing', 'accepted')";

// Emits `call.updated` to both parties.
void announceCall(Transaction& tx, std::string_view org_id, const Call& call);

// Leaves the `call_record` message of a finished call in its conversation, unless it is there already.
Result<> recordCall(Transaction& tx, std::string_view org_id, const Call& call);

}  // namespace parlivox
