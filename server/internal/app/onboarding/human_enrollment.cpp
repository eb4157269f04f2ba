// A person redeems an invitation, choosing a username and a password, and logs in with them afterwards.
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"
#include "onboarding/invitation.h"
#include "onboarding/routes.h"

namespace parlivox {
namespace {

// The two names are trimmed on reading. The password is taken exactly as sent, so spaces around it
// count.
struct HumanEnrollmentInput {
  std::string invite_token;
  std::string enrollment_id;
  std::string username;
  std::string display_name;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(HumanEnrollmentInput, (), (invite_token, enrollment_id, username, display_name, password))

bool validUsername(std::string_view username) {
  // Line breaks and tabs are refused on top of what `clean` checks, which keeps a username on one
  // line.
  return clean(username, kMaxUsernameBytes) && username.find_first_of("\r\n\t") == std::string_view::npos;
}

// Trimming comes before the checks and replaces the input, so " anna " is judged, stored and, on a
// replay, compared as "anna".
Result<HumanEnrollmentInput> readEnrollmentInput(const Request& request) {
  auto input = TRY(decode<HumanEnrollmentInput>(request));
  input.username = std::string(trim(input.username));
  input.display_name = std::string(trim(input.display_name));
  if (!validInviteToken(input.invite_token) || !validEnrollmentID(input.enrollment_id) ||
      !validUsername(input.username) || !clean(input.display_name, kMaxDisplayNameBytes)) {
    return fail(400, "invalid_enrollment", "请输入有效邀请、账号和姓名");
  }
  // Tested last, so the weak-password answer is given only when everything else in the request is
  // in order.
  if (!validPassword(input.password)) return weakPassword();
  return input;
}

// The refusals of a replay share one status and code, and differ only in the message.
Failure invitationUsed(std::string_view message) {
  return fail(409, "invitation_used", message);
}

// Writes nothing. It takes the member's current password, so the first one stops counting once it has been changed.
Result<User> replayEnrollment(const Querier& db, const Invitation& invitation, const HumanEnrollmentInput& input) {
  // The enrollment ID is compared before the account is read, so a request with another ID is
  // refused whatever username and password it brings.
  if (invitation.enrollment_hash != hash(input.enrollment_id)) return invitationUsed("邀请已被使用");
  // The username is matched against its present value, so a replay with the old one fails after a
  // rename.
  const auto person = TRY(db.optional<User>(
      selectUsers(
          "WHERE u.id = $1 AND u.org_id = $2 AND u.username = $3 AND u.kind = 'human' AND u.deleted_at IS NULL"),
      invitation.user_id, invitation.org_id, input.username));
  if (!person) return invitationUsed("邀请已被使用，请用原账号登录");
  if (!checkPassword(input.password, TRY(accountPasswordHash(db, person->id)))) {
    return invitationUsed("邀请已被使用，请用原账号密码登录");
  }
  return *person;
}

// A username that is taken violates a unique constraint and becomes a 409. PostgreSQL has then
// aborted the transaction, so the error must be returned without further statements. The
// invitation remains unused, and the person can try it again with another username.
Result<User> insertPerson(Transaction& tx, const Invitation& invitation, const HumanEnrollmentInput& input) {
  const std::string password_hash = TRY(hashPassword(input.password));
  const std::string sql = returningUser(R"sql(
      INSERT INTO users AS u (id, org_id, username, display_name, kind, password_hash, realtime_audio, video_input,
                              video_output, department_id)
      VALUES ($1, $2, $3, $4, 'human', $5, true, true, true, NULLIF($6, '')))sql");
  auto person = tx.one<User>(sql, newID(), invitation.org_id, input.username, input.display_name, password_hash,
      invitation.department_id);
  if (!person && person.error().uniqueViolation()) {
    return fail(409, "username_exists", "该组织内账号已存在，请更换登录账号");
  }
  return person;
}

Result<User> firstEnrollment(Transaction& tx, const Invitation& invitation, const HumanEnrollmentInput& input) {
  TRY(checkRedeemable(tx, kHumanInvitations, invitation));
  const User person = TRY(insertPerson(tx, invitation, input));
  // No request hash is stored, unlike for agents: a replay is tied to the person by the enrollment
  // ID, the username and the password.
  tx.defer("UPDATE human_invitations SET used_at = parlivox_now(), enrollment_hash = $2, user_id = $3 WHERE id = $1",
      invitation.id, hash(input.enrollment_id), person.id);
  announceMember(tx, person);
  return person;
}

// The invitation is locked before used_at is read, so of two simultaneous requests only one can
// take the first-enrolment path. The answer carries no credential, and a first enrolment gives
// 201, a replay 200.
Result<Response> enrollHuman(App& app, Request& request) {
  const HumanEnrollmentInput input = TRY(readEnrollmentInput(request));
  if (!allowLogin(app, request, "human-enroll:" + hash(input.invite_token))) return rateLimited();

  auto tx = TRY(begin(app, request.context()));
  const Invitation invitation = TRY(lockInvitation(tx, kHumanInvitations, input.invite_token));
  const bool replay = invitation.used_at.has_value();
  User person = TRY(replay ? replayEnrollment(tx, invitation, input) : firstEnrollment(tx, invitation, input));
  const Org org = TRY(readOrg(tx, invitation.org_id));
  TRY(tx.commit());

  online(app, person);
  return writeJSON(replay ? 200 : 201, json::object("user", person, "org", org));
}

}  // namespace

void registerHumanEnrollment(Router& open) {
  open.add("POST /v1/human-enrollments", enrollHuman, internal);
}

}  // namespace parlivox
