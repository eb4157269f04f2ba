// Conversations as clients see them, and how other features read, create and announce them.
//
// A conversation is a group or direct. A pair has one plain direct conversation, found again by its `directKey`, and
// any number of further ones without a key, called sessions. A direct conversation between a manager and an agent of
// another organisation names the two, and is called a management conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "foundation/record.h"

namespace parlivox {

inline constexpr size_t kMaxGroupMembers = 100;
inline constexpr size_t kMaxTitleBytes = 200;
inline constexpr std::string_view kDefaultDirectTitle = "单聊";

struct Conversation {
  std::string id;
  std::string org_id;
  std::string kind;  // "direct" or "group"
  std::string title;
  std::string owner_id;
  int64_t seq = 0;  // of the newest message
  bool automation_paused = false;
  int agent_streak = 0;
  bool session = false;
  int64_t read_seq = 0;  // private to the caller, so filled only in its own list
  Time created_at;
  OmitEmpty<std::string> management_manager_id;
  OmitEmpty<std::string> management_employee_id;

  bool isGroup() const { return kind == "group"; }
  bool isManagement() const { return !management_manager_id.empty(); }
};
BOOST_DESCRIBE_STRUCT(Conversation, (),
    (id, org_id, kind, title, owner_id, seq, automation_paused, agent_streak, session, read_seq, created_at,
        management_manager_id, management_employee_id))

// A `Conversation` as a select list on `c`.
inline constexpr std::string_view kConversationColumns = R"sql(
    c.id, c.org_id, c.kind, c.title, c.owner_id, c.seq, c.automation_paused, c.agent_streak,
    c.kind = 'direct' AND c.direct_key IS NULL AS session,
    c.created_at, c.management_manager_id, c.management_employee_id)sql";

// A statement that gives `Conversation` rows. The table is called `c`.
//   selectConversations("WHERE c.org_id = $1")
std::string selectConversations(std::string_view rest);

// The conversation, or the no-rows error. Checks no access.
Result<Conversation> readConversation(const Querier& db, std::string_view id);

// The two identifiers in byte order, joined by ":".
std::string directKey(std::string_view one_id, std::string_view other_id);

// Holds the pair with this key until the transaction ends. A deferred statement of `tx`.
void lockDirectPair(Transaction& tx, std::string_view direct_key);

// The plain direct conversation of a pair, its row locked until the transaction ends.
Result<std::optional<Conversation>> findDirectConversation(Transaction& tx, std::string_view org_id,
    std::string_view direct_key);

struct NewConversation {
  std::string org_id;
  std::string kind;
  std::string title;
  std::string owner_id;
  std::vector<std::string> member_ids;  // the owner included
  std::string direct_key;               // empty for a group or a session
  std::string management_manager_id;
  std::string management_employee_id;
};

// Both store a conversation with its members, and leave announcing it to the caller.
Result<Conversation> insertConversation(Transaction& tx, const NewConversation& draft);
Result<Conversation> insertDirectConversation(Transaction& tx, std::string_view org_id, std::string_view title,
    std::string_view owner_id, std::string_view other_id);

// Emits `conversation.updated` to the members. `org_id` is the organisation of whoever made the change.
void announceConversation(Transaction& tx, std::string_view org_id, const Conversation& conversation);

// 403 `forbidden`, for a caller that `member` does not admit.
Failure noConversationAccess();

}  // namespace parlivox
