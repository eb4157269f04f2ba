// The administrator's side of invitations.
#include "core/administration.h"
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "onboarding/invitation.h"
#include "onboarding/routes.h"

namespace parlivox {
namespace {

// Applies when the request gives no duration or zero.
constexpr int64_t kDefaultHours = 24;
constexpr int64_t kMaxHours = 168;
// Listing has no further pages: with 101 invitations, the oldest is left out.
constexpr int kMaxListed = 100;
constexpr int kCardVersion = 1;

struct InvitationInput {
  std::string display_name;
  int64_t expires_in_hours = 0;  // zero for the default
  std::string department_id;
};
BOOST_DESCRIBE_STRUCT(InvitationInput, (), (display_name, expires_in_hours, department_id))

// The only place where a token is ever shown.
struct IssuedInvitation {
  std::string id;
  std::string display_name;
  std::string department_id;
  // The token itself, of which issueInvitation stores only the hash; once this answer is lost, it
  // cannot be read back.
  std::string invite_token;
  Time expires_at;
  std::string server_url;
};
BOOST_DESCRIBE_STRUCT(IssuedInvitation, (), (id, display_name, department_id, invite_token, expires_at, server_url))

struct IssuedAgentInvitation : IssuedInvitation {
  std::string enroll_url;
  std::string skill_url;
};
// Naming the base here lets reflection reach the inherited fields too, such as invite_token.
BOOST_DESCRIBE_STRUCT(IssuedAgentInvitation, (IssuedInvitation), (enroll_url, skill_url))

struct IssuedHumanInvitation : IssuedInvitation {
  Org org;
  std::string invitation_text;
};
BOOST_DESCRIBE_STRUCT(IssuedHumanInvitation, (IssuedInvitation), (org, invitation_text))

struct ListedInvitation {
  std::string id;
  std::string display_name;
  std::string department_id;
  Time expires_at;
  Time created_at;
  std::optional<Time> used_at;
  std::optional<Time> revoked_at;
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(ListedInvitation, (),
    (id, display_name, department_id, expires_at, created_at, used_at, revoked_at, user_id))

Result<InvitationInput> readInvitationInput(const Request& request, const InvitationKind& kind) {
  auto input = TRY(decode<InvitationInput>(request));
  // `name` is a view into input.display_name. The next line builds a new string from it before
  // assigning, so the view is not read after its text has been replaced.
  const std::string_view name = trim(input.display_name);
  // A blank name takes the kind's default. For agents that default is empty too, so the check
  // below still sees an empty name.
  input.display_name = std::string(name.empty() ? kind.default_name : name);
  // The default is filled in before the range is tested, so 0 becomes 24 and passes, while -1 and
  // 169 are refused.
  if (input.expires_in_hours == 0) input.expires_in_hours = kDefaultHours;
  if (!clean(input.display_name, kMaxDisplayNameBytes) || input.expires_in_hours < 1 ||
      input.expires_in_hours > kMaxHours) {
    return fail(400, "invalid_invitation", kind.bad_terms);
  }
  return input;
}

// Writes within the caller's transaction and does not commit. The result holds the plain token, so
// the caller must commit before answering, or it could hand out a token for an invitation that was
// never stored.
Result<IssuedInvitation> issueInvitation(const App& app, Transaction& tx, const InvitationKind& kind,
    const User& inviter, const InvitationInput& input) {
  // A failure of the department check is passed through featureFail, as in the department routes,
  // although the invitation routes are registered with `internal`.
  TRY_VIA(featureFail, validateDepartment(tx, inviter.org_id, input.department_id));
  // The lifetime counts from the truncated present time, so it can fall short of the requested
  // hours by the part cut off.
  IssuedInvitation issued{
      .id = newID(),
      .display_name = input.display_name,
      .department_id = input.department_id,
      .invite_token = secret(),
      .expires_at = Time::now().truncated() + std::chrono::hours(input.expires_in_hours),
      .server_url = app.config.publicBaseURL(),
  };
  tx.defer(concat("INSERT INTO ", kind.table, R"sql(
        (id, org_id, created_by, display_name, token_hash, expires_at, department_id)
      VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, '')))sql"),
      issued.id, inviter.org_id, inviter.id, issued.display_name, hash(issued.invite_token), issued.expires_at,
      issued.department_id);
  return issued;
}

Result<Response> createAgentInvitation(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const InvitationInput input = TRY(readInvitationInput(request, kAgentInvitations));

  auto tx = TRY(begin(app, request.context()));
  // The invitation always belongs to the organisation of the administrator who asks; the request
  // has no field for another.
  const IssuedInvitation issued = TRY(issueInvitation(app, tx, kAgentInvitations, actor(request).user, input));
  TRY(tx.commit());
  // The first address is the route that registerAgentEnrollment adds, so the two must change
  // together.
  return writeJSON(201, IssuedAgentInvitation{issued, issued.server_url + "/v1/agent-enrollments",
                            issued.server_url + "/agent/SKILL.md"});
}

// Everything that a person's client needs to enrol, as one text to hand over. Its keys are in byte order.
std::string invitationCard(const IssuedInvitation& issued, const Org& org) {
  // clang-format off
  const json::Raw card = json::object(
      "display_name", issued.display_name,
      "expires_at", issued.expires_at,
      "invite_token", issued.invite_token,
      "org_name", org.name,
      "org_slug", org.slug,
      "server_url", issued.server_url,
      "type", "human_invitation",
      "version", kCardVersion);
  // clang-format on
  return json::indent(card.text);
}

Result<Response> createHumanInvitation(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const User& inviter = actor(request).user;
  const InvitationInput input = TRY(readInvitationInput(request, kHumanInvitations));

  auto tx = TRY(begin(app, request.context()));
  const IssuedInvitation issued = TRY(issueInvitation(app, tx, kHumanInvitations, inviter, input));
  // Read in the same transaction, because the card names the organisation that the person is about
  // to join.
  const Org org = TRY(readOrg(tx, inviter.org_id));
  TRY(tx.commit());
  return writeJSON(201, IssuedHumanInvitation{issued, org, invitationCard(issued, org)});
}

// The kind is a template argument, so each instance has the plain handler signature that the
// router takes, and its table name comes from a constant.
template <const InvitationKind& Kind>
Result<Response> listInvitations(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const std::string sql =
      concat("SELECT id, display_name, department_id, expires_at, created_at, used_at, revoked_at, user_id FROM ",
          Kind.table, " WHERE org_id = $1 ORDER BY created_at DESC LIMIT $2");
  // Used, revoked and expired invitations are listed as well, told apart by their times. There is
  // no token to list, since the table holds only its hash.
  return writeItems(TRY(database(app, request).all<ListedInvitation>(sql, actor(request).user.org_id, kMaxListed)));
}

// Withdraws an invitation that nobody has used. Repeating the request gives 204 again.
template <const InvitationKind& Kind>
Result<Response> revokeInvitation(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const std::string& id = request.path("id");
  // PostgreSQL text cannot hold a NUL, and malformed UTF-8 would be a database error, so such an
  // ID is answered like one that does not exist.
  if (hasNUL(id) || !validUTF8(id)) return fail(404, "not_found", Kind.not_found);

  auto tx = TRY(begin(app, request.context()));
  // Locks the same row as lockInvitation, so revoking and redeeming take turns: whichever commits
  // first decides, and the other is refused.
  const auto used = TRY(tx.optional<bool>(concat("SELECT used_at IS NOT NULL FROM ", Kind.table,
                                              " WHERE id = $1 AND org_id = $2 FOR UPDATE"),
      id, actor(request).user.org_id));
  // An empty optional means that the organisation has no such invitation; a value of false means
  // that it exists and is unused.
  if (!used.has_value()) return fail(404, "not_found", Kind.not_found);
  if (*used) return fail(409, Kind.irrevocable_code, Kind.irrevocable);
  // COALESCE keeps the time of the first revocation when the request is repeated.
  tx.defer(concat("UPDATE ", Kind.table, " SET revoked_at = COALESCE(revoked_at, parlivox_now()) WHERE id = $1"), id);
  TRY(tx.commit());
  return Response{.status = 204};
}

}  // namespace

void registerAgentInvitations(Router& authenticated) {
  authenticated.add("POST /v1/agent-invitations", createAgentInvitation, internal);
  authenticated.add("GET /v1/agent-invitations", listInvitations<kAgentInvitations>, internal);
  authenticated.add("DELETE /v1/agent-invitations/{id}", revokeInvitation<kAgentInvitations>, internal);
}

void registerHumanInvitations(Router& authenticated) {
  authenticated.add("POST /v1/human-invitations", createHumanInvitation, internal);
  authenticated.add("GET /v1/human-invitations", listInvitations<kHumanInvitations>, internal);
  authenticated.add("DELETE /v1/human-invitations/{id}", revokeInvitation<kHumanInvitations>, internal);
}

}  // namespace parlivox
