// What the invitations of agents and of people have in common.
//
// An invitation is open until it is used or revoked, and both are final. Expiry writes nothing. Only the digest of
// its token is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/user.h"

namespace parlivox {

// The two kinds follow the same rules, in tables and words of their own.
struct InvitationKind {
  std::string_view table;
  std::string_view default_name;  // empty when a name is required
  std::string_view bad_terms;
  std::string_view not_found;
  std::string_view irrevocable_code;
  std::string_view irrevocable;
  std::string_view invalid;
  std::string_view expired;
};

inline constexpr InvitationKind kAgentInvitations{
    .table = "agent_invitations",
    .default_name = "",
    .bad_terms = "请输入员工名称，有效期为 1 至 168 小时",
    .not_found = "邀请码不存在",
    .irrevocable_code = "already_enrolled",
    .irrevocable = "邀请码已使用，请在通讯录删除相应 Agent 以撤销访问",
    .invalid = "邀请码无效或已撤销",
    .expired = "邀请码已过期",
};

inline constexpr InvitationKind kHumanInvitations{
    .table = "human_invitations",
    .default_name = "真人Corvany",
    .bad_terms = "邀请备注过长或有效期不在 1 至 168 小时内",
    .not_found = "邀请不存在",
    .irrevocable_code = "invitation_used",
    .irrevocable = "员工已加入，不能通过撤销邀请删除账号",
    .invalid = "邀请无效或已撤销",
    .expired = "邀请已过期，请联系管理员重新生成",
};

// An invitation as an enrolment finds it.
struct Invitation {
  std::string id;
  std::string org_id;
  std::string created_by;
  std::string display_name;
  std::string department_id;
  Time expires_at;
  std::optional<Time> used_at;
  std::string enrollment_hash;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(Invitation, (),
    (id, org_id, created_by, display_name, department_id, expires_at, used_at, enrollment_hash, user_id))

// Whether a text has the form of a token, which is that of an enrolment secret.
bool validInviteToken(std::string_view token);

// The invitation with this token, its row locked until the transaction ends. Refuses one that is unknown or revoked.
Result<Invitation> lockInvitation(Transaction& tx, const InvitationKind& kind, std::string_view token);

// Refuses a first enrolment once the invitation has expired or its inviter no longer administers the organisation.
Result<> checkRedeemable(const Querier& db, const InvitationKind& kind, const Invitation& invitation);

}  // namespace parlivox
