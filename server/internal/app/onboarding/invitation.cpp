/*
 * Finds an invitation by the hash of its token and decides whether it can still be redeemed. Both
 * enrolments call lockInvitation first, which lets used and expired invitations through so that a
 * repeat can be answered, and checkRedeemable only before a first redemption.
 */
#include "onboarding/invitation.h"

#include "core/enrollment.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {

bool validInviteToken(std::string_view token) {
  return validEnrollmentID(token);
}

Result<Invitation> lockInvitation(Transaction& tx, const InvitationKind& kind, std::string_view token) {
  // A table name cannot be a bound parameter, so it is joined in from the kind's constant; the
  // token's hash is bound.
  const std::string sql = concat(
      "SELECT id, org_id, created_by, display_name, department_id, expires_at, used_at, enrollment_hash, user_id FROM ",
      kind.table, " WHERE token_hash = $1 AND revoked_at IS NULL FOR UPDATE");
  const auto invitation = TRY(tx.optional<Invitation>(sql, hash(token)));
  if (!invitation) return fail(401, "invalid_invitation", kind.invalid);
  return *invitation;
}

Result<> checkRedeemable(const Querier& db, const InvitationKind& kind, const Invitation& invitation) {
  // An invitation is already expired at the very instant of expires_at.
  if (invitation.expires_at <= Time::now()) return fail(410, "invitation_expired", kind.expired);
  const bool inviter_stands = TRY(db.exists(
      "SELECT FROM users WHERE id = $1 AND org_id = $2 AND kind = 'human' AND role = 'admin' AND deleted_at IS NULL",
      invitation.created_by, invitation.org_id));
  if (!inviter_stands) return fail(401, "invalid_invitation", "邀请人已失效");
  return {};
}

}  // namespace parlivox
