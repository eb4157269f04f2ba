/*
 * Lets one login account hold seats in several organisations. A caller is resolved to its account
 * through accountOrUserID, and the seats are looked up from there, so listing, creating and
 * switching work alike from whichever seat is in use. Creating an organisation gives the account
 * an administrator's seat and records the request for later repeats. Switching trades the current
 * session for one in another seat, while linking lets a platform administrator add a member's seat
 * for somebody else's account. Each change commits only after its checks have passed.
 */
#include <algorithm>

#include "core/administration.h"
#include "core/audit.h"
#include "core/authentication.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/login.h"
#include "organizations/accounts.h"
#include "organizations/routes.h"

namespace parlivox {
namespace {

constexpr size_t kMinSlugLength = 3;
constexpr size_t kMaxSlugLength = 100;
constexpr size_t kMaxOrgNameBytes = 200;
constexpr size_t kMaxIdentifierBytes = 150;
constexpr size_t kMaxLinkReasonBytes = 1000;

// An organisation together with the account's own seat in it; `current` marks the one the calling
// session belongs to.
struct OrganizationAccess : Org {
  std::string user_id;
  std::string role;
  bool current = false;
};
BOOST_DESCRIBE_STRUCT(OrganizationAccess, (Org), (user_id, role, current))

struct OrganizationInput {
  std::string slug;
  std::string name;
  // Chosen by the client and sent again unchanged on a retry, which is how a repeat is recognised.
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(OrganizationInput, (), (slug, name, request_id))

struct SwitchInput {
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(SwitchInput, (), (device_id))

struct LinkInput {
  std::string account_id;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(LinkInput, (), (account_id, reason))

Result<> requirePerson(const Actor& caller) {
  if (!caller.user.isHuman()) return fail(403, "human_only", "仅真人账号可切换组织");
  return {};
}

Result<Response> listOrganizations(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(requirePerson(caller));
  // The account id is bound as $1 for the kMemberOfAccount condition, and the caller's present
  // organisation as $2.
  const std::string query = concat(R"sql(
      SELECT o.id, o.slug, o.name, u.id AS user_id, u.role, o.id = $2 AS current
      FROM users u JOIN orgs o ON o.id = u.org_id
      WHERE )sql",
      kMemberOfAccount, " ORDER BY o.created_at, o.id");
  const auto db = database(app, request);
  return writeItems(TRY(db.all<OrganizationAccess>(query, caller.accountOrUserID(), caller.user.org_id)));
}

bool validSlug(std::string_view slug) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // "a-b" has the minimum of three characters and passes; "ab" is too short, and "-ab" begins with
  // a hyphen.
  return slug.size() >= kMinSlugLength && slug.size() <= kMaxSlugLength && std::ranges::all_of(slug, allowed) &&
         !slug.starts_with('-') && !slug.ends_with('-');
}

Result<OrganizationInput> readOrganizationInput(const Request& request) {
  auto input = TRY(decode<OrganizationInput>(request));
  // Slug and name are trimmed before the checks and before any comparison with an earlier request,
  // so stray spaces do not turn a retry into a conflict.
  input.slug = std::string(trim(input.slug));
  input.name = std::string(trim(input.name));
  if (!validSlug(input.slug) || !clean(input.name, kMaxOrgNameBytes) || !clean(input.request_id, kMaxIdentifierBytes)) {
    return fail(400, "invalid_organization", "填写组织名称、3至100位小写字母数字或短横线标识及请求编号");
  }
  return input;
}

Result<Response> replayOrganization(const Querier& db, std::string_view account_id, const Org& earlier,
    const OrganizationInput& input) {
  // Compares with the slug and name recorded for the request, not with the organisation's present
  // ones, so a later rename does not upset a retry.
  if (earlier.slug != input.slug || earlier.name != input.name) {
    return fail(409, "request_conflict", "请求编号已用于其他组织资料");
  }
  const auto seat = TRY(findAccountMember(db, account_id, earlier.id));
  // The organisation was made, but the account no longer has a usable seat in it.
  if (!seat) return errNoRows();
  // Answers 200 with the organisation as it is now, where the first request answered 201.
  return writeJSON(200, json::object("org", TRY(readOrg(db, earlier.id)), "user", *seat));
}

// Idempotent per account, so a repeat may come from any of its seats.
Result<Response> createOrganization(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const Actor& caller = actor(request);
  const std::string& account_id = caller.accountOrUserID();
  const OrganizationInput input = TRY(readOrganizationInput(request));

  auto tx = TRY(begin(app, request.context()));
  // Must come before the insert: a retry would otherwise collide with the slug it took itself and
  // be told that the organisation exists.
  const auto earlier = TRY(tx.optional<Org>(
      "SELECT org_id AS id, slug, name FROM organization_requests WHERE account_user_id = $1 AND request_id = $2",
      account_id, input.request_id));
  if (earlier) return replayOrganization(tx, account_id, *earlier, input);

  const Org org{.id = newID(), .slug = input.slug, .name = input.name};
  // With DO NOTHING a taken slug shows up as a count of 0 rather than as a database error.
  const int64_t inserted =
      TRY(tx.exec("INSERT INTO orgs (id, slug, name) VALUES ($1, $2, $3) ON CONFLICT (slug) DO NOTHING", org.id,
          org.slug, org.name));
  if (inserted == 0) return fail(409, "organization_exists", "组织标识已被使用");

  // The new seat copies the names of the seat in use, and its holder starts as administrator.
  const User draft{
      .id = newID(),
      .org_id = org.id,
      .username = caller.user.username,
      .display_name = caller.user.display_name,
      .role = "admin",
  };
  const User seat = TRY(insertSeat(tx, account_id, draft));
  // Written in the same transaction as the organisation, so one is never stored without the other.
  tx.defer(R"sql(
      INSERT INTO organization_requests (account_user_id, request_id, slug, name, org_id)
      VALUES ($1, $2, $3, $4, $5))sql",
      account_id, input.request_id, org.slug, org.name, org.id);
  TRY(tx.commit());
  return writeJSON(201, json::object("org", org, "user", seat));
}

// Exchanges the calling session for one of the account's member in another organisation.
Result<Response> switchOrganization(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(requirePerson(caller));
  const auto input = TRY(decode<SwitchInput>(request));
  if (!clean(input.device_id, kMaxDeviceIDBytes)) return fail(400, "invalid_device", "设备编号无效");

  auto tx = TRY(begin(app, request.context()));
  // The path names an organisation, not a member; without a seat of the account there the answer
  // is 403.
  auto user = TRY_VIA(internal, findAccountMember(tx, caller.accountOrUserID(), request.path("id")));
  if (!user) return fail(403, "organization_forbidden", "你不是该组织的成员");
  const Org org = TRY(readOrg(tx, user->org_id));

  // The old session goes in the same transaction that creates the new one, so a failed switch
  // leaves the caller logged in where it was.
  tx.defer("DELETE FROM sessions WHERE id = $1", caller.session_id);
  const std::string token = replaceSession(tx, user->id, input.device_id, caller.accountOrUserID());
  TRY(tx.commit());

  // The user was read before the new session existed, so the reply sets the flag itself.
  user->online = true;
  return writeJSON(200, json::object("token", token, "user", *user, "org", org));
}

Result<User> lockLoginAccount(Transaction& tx, std::string_view id) {
  // Accepts only a live person who has a password and is not itself a seat of another account. The
  // row lock holds back other links of the same account until this transaction ends, so it has to
  // be taken before the seat checks.
  const auto account = TRY(tx.optional<User>(selectUsers(R"sql(
      WHERE u.id = $1 AND u.kind = 'human' AND u.deleted_at IS NULL AND u.password_hash <> ''
        AND NOT EXISTS (SELECT FROM human_organization_access WHERE user_id = u.id)
      FOR UPDATE OF u)sql"),
      id));
  if (!account) return fail(404, "account_not_found", "原登录账号不存在或不可关联");
  return *account;
}

Result<User> insertLinkedSeat(Transaction& tx, const User& account, const std::string& org_id) {
  // The caller has already looked for a usable seat and found none, so a row here belongs to one
  // that is no longer usable. It is refused instead of being given a second seat.
  const bool had_seat = TRY(tx.exists(
      "SELECT FROM human_organization_access WHERE account_user_id = $1 AND org_id = $2", account.id, org_id));
  if (had_seat) return fail(409, "seat_inactive", "已有组织席位不可用，请联系管理员处理");

  // Made before the draft because the username is built from it, which keeps it apart from names
  // already in the organisation.
  const std::string id = newID();
  const User draft{
      .id = id,
      .org_id = org_id,
      .username = "linked-" + id,
      .display_name = account.display_name,
      .role = "member",
      .home_org_id = account.org_id,
  };
  return insertSeat(tx, account.id, draft);
}

Result<Response> linkHumanAccount(App& app, Request& request) {
  const Actor& caller = actor(request);
  // The target may be any organisation, so being an administrator of one's own is not enough.
  if (!platformAdmin(app, caller)) return fail(403, "management_forbidden", "仅平台管理员可关联账号");
  const auto input = TRY(decode<LinkInput>(request));
  // A view into `input`, which must therefore outlive it.
  const std::string_view reason = trim(input.reason);
  if (!clean(input.account_id, kMaxIdentifierBytes) || !clean(reason, kMaxLinkReasonBytes)) {
    return fail(400, "invalid_link", "请选择原登录账号并填写关联理由");
  }

  auto tx = TRY(begin(app, request.context()));
  const User account = TRY(lockLoginAccount(tx, input.account_id));
  const std::string& org_id = request.path("org_id");
  if (!TRY(tx.exists("SELECT FROM orgs WHERE id = $1", org_id))) {
    return fail(404, "organization_not_found", "目标组织不存在");
  }
  // A repeated link returns the existing seat with `created` false, and is neither announced nor
  // audited again.
  if (const auto present = TRY(findAccountMember(tx, account.id, org_id))) {
    return writeJSON(200, json::object("user", *present, "created", false));
  }

  const User seat = TRY(insertLinkedSeat(tx, account, org_id));
  announceMember(tx, seat);
  // The target is the login account; the new seat and the account's home organisation go into the
  // details.
  recordAudit(tx, {.org_id = org_id,
                      .actor_id = caller.user.id,
                      .request_id = managementRequestID(request.context()),
                      .action = "account.organization_linked",
                      .target_id = account.id,
                      .details = json::object("account_id", account.id, "reason", reason, "seat_id", seat.id,
                          "source_org_id", account.org_id)});
  TRY(tx.commit());
  return writeJSON(201, json::object("user", seat, "created", true));
}

}  // namespace

void registerSeats(Router& router) {
  router.add("GET /v1/organizations", listOrganizations, internal);
  router.add("POST /v1/organizations", createOrganization, featureFail);
  router.add("POST /v1/organizations/{id}/switch", switchOrganization, featureFail);
  router.add("POST /v1/management/organizations/{org_id}/human-links", linkHumanAccount, featureFail);
}

}  // namespace parlivox
