/*
 * Administrators set an agent's weekly token and cost limits and issue it reset cards; people list
 * the cards still usable and spend them. Each handler that writes checks the caller's role first,
 * then opens a transaction and locks the agent's row through lockEmployee, which also decides
 * whether the caller can reach that agent. Writes to one agent therefore take turns. Changes are
 * audited in the same transaction, and an early return leaves without committing.
 */
#include "usage/quotas.h"

#include "core/audit.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "usage/accounting.h"

namespace parlivox {
namespace {

constexpr size_t kMaxCardRequestIDBytes = 128;

// A limit of zero is no limit.
struct Employee {
  std::string id;
  std::string org_id;
  int64_t weekly_token_limit = 0;
  int64_t weekly_cost_limit_micros = 0;
};
BOOST_DESCRIBE_STRUCT(Employee, (), (id, org_id, weekly_token_limit, weekly_cost_limit_micros))

// An absent limit stays as it is.
struct QuotaInput {
  std::optional<int64_t> limit_tokens;
  std::optional<int64_t> limit_cost_micros;
};
BOOST_DESCRIBE_STRUCT(QuotaInput, (), (limit_tokens, limit_cost_micros))

struct CardInput {
  std::optional<Time> expires_at;  // absent for one calendar month
  std::string request_id;          // empty issues a new card every time
};
BOOST_DESCRIBE_STRUCT(CardInput, (), (expires_at, request_id))

struct QuotaResetCard {
  std::string id;
  Time issued_at;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(QuotaResetCard, (), (id, issued_at, expires_at))

struct StoredCard : QuotaResetCard {
  // Keeps a chosen expiry apart from the computed month, so that sameExpiry can recognise a
  // repeated request without working out the month again.
  bool custom_expiry = false;
  std::string used_by;  // empty while the card is unused
  Time used_at;
};
BOOST_DESCRIBE_STRUCT(StoredCard, (QuotaResetCard), (custom_expiry, used_by, used_at))

constexpr std::string_view kSelectCard =
    "SELECT id, issued_at, expires_at, custom_expiry, used_by, used_at FROM employee_quota_reset_cards ";

// The agent that the path names, or the no-rows error.
Result<Employee> lockEmployee(const App& app, Transaction& tx, const Request& request) {
  // An agent outside the caller's reach gives the same error as one that does not exist. FOR
  // UPDATE holds the row until the transaction ends, so the limits read here are still the current
  // ones when they are changed.
  const Actor& caller = actor(request);
  return tx.one<Employee>(concat("SELECT id, org_id, weekly_token_limit, weekly_cost_limit_micros", kReachableEmployee,
                              "FOR UPDATE"),
      request.path("id"), caller.user.org_id, platformAdmin(app, caller));
}

Result<Response> setWeeklyQuota(App& app, Request& request) {
  const User& admin = actor(request).user;
  if (!admin.isHumanAdmin()) return fail(403, "admin_required", "仅管理员可调整员工周额度");
  const auto input = TRY(decode<QuotaInput>(request));
  if ((!input.limit_tokens && !input.limit_cost_micros) || !validUsageAmount(input.limit_tokens) ||
      !validUsageAmount(input.limit_cost_micros)) {
    return fail(400, "invalid_weekly_quota", "周额度须为非负整数，0 表示不限额");
  }

  auto tx = TRY(begin(app, request.context()));
  const Employee employee = TRY(lockEmployee(app, tx, request));
  // A limit left out takes its value from the locked row, so setting one limit cannot disturb the
  // other.
  const int64_t tokens = input.limit_tokens.value_or(employee.weekly_token_limit);
  const int64_t cost = input.limit_cost_micros.value_or(employee.weekly_cost_limit_micros);
  if (tokens != employee.weekly_token_limit || cost != employee.weekly_cost_limit_micros) {
    // PostgreSQL reads the old row on the right of SET, so weekly_cost_limit_micros there is the
    // limit before this change. Going from 0 to 5000000, five yuan, starts the cost budget now;
    // going on to 8000000 keeps that start; going back to 0 clears it.
    tx.defer(R"sql(
        UPDATE users
        SET weekly_token_limit = $2, weekly_cost_limit_micros = $3::bigint,
            cost_budget_started_at = CASE WHEN $3 = 0 THEN NULL
                                          WHEN weekly_cost_limit_micros = 0 THEN parlivox_now()
                                          ELSE cost_budget_started_at END
        WHERE id = $1)sql",
        employee.id, tokens, cost);
    recordAudit(tx, {.org_id = employee.org_id,
                        .actor_id = admin.id,
                        .request_id = managementRequestID(request.context()),
                        .action = "employee.weekly_quota_changed",
                        .target_id = employee.id,
                        .details = json::object("old_limit_tokens", employee.weekly_token_limit, "limit_tokens", tokens,
                            "old_limit_cost_micros", employee.weekly_cost_limit_micros, "limit_cost_micros", cost)});
  }
  TRY(tx.commit());
  return writeJSON(200, json::object("limit_tokens", tokens, "limit_cost_micros", cost));
}

// Cards are used outside the management routes, where the card's id stands in for the request's.
void auditResetCard(Transaction& tx, const Request& request, std::string_view action, const Employee& employee,
    const QuotaResetCard& card) {
  const std::string_view request_id = managementRequestID(request.context());
  recordAudit(tx, {
                      .org_id = employee.org_id,
                      .actor_id = actor(request).user.id,
                      .request_id = request_id.empty() ? std::string_view(card.id) : request_id,
                      .action = action,
                      .target_id = employee.id,
                      .details = json::object("card_id", card.id, "expires_at", card.expires_at),
                  });
}

// Two requests without an expiry agree, whatever month was computed for the first. A chosen expiry
// never agrees with a computed one, even if both name the same moment.
bool sameExpiry(const StoredCard& card, const CardInput& input) {
  if (!input.expires_at) return !card.custom_expiry;
  return card.custom_expiry && card.expires_at == input.expires_at->truncated();
}

Result<QuotaResetCard> insertCard(Transaction& tx, const Employee& employee, const User& issuer,
    const CardInput& input) {
  // The month is added on Shanghai's clock: a card issued there at 10:00 on 31 January expires at
  // 10:00 on the last day of February. An expiry that is not later than the issue selects nothing,
  // so no card is inserted and the optional comes back empty.
  const auto card = TRY(tx.optional<QuotaResetCard>(R"sql(
      INSERT INTO employee_quota_reset_cards (id, agent_id, issued_by, request_id, issued_at, expires_at, custom_expiry)
      SELECT $1, $2, $3, NULLIF($4, ''), issued_at, expires_at, $5::timestamptz IS NOT NULL
      FROM parlivox_now() AS issued_at,
           COALESCE($5::timestamptz, (issued_at AT TIME ZONE 'Asia/Shanghai' + interval '1 month')
                                     AT TIME ZONE 'Asia/Shanghai') AS expires_at
      WHERE expires_at > issued_at
      RETURNING id, issued_at, expires_at)sql",
      newID(), employee.id, issuer.id, input.request_id, input.expires_at));
  if (!card) return fail(400, "invalid_expiry", "截止时间必须晚于发放时间");
  return *card;
}

Result<Response> issueQuotaResetCard(App& app, Request& request) {
  const User& admin = actor(request).user;
  if (!admin.isHumanAdmin()) return fail(403, "admin_required", "仅管理员可发放额度重置卡");
  const auto input = TRY(decode<CardInput>(request));
  if (!input.request_id.empty() && !clean(input.request_id, kMaxCardRequestIDBytes)) {
    return fail(400, "invalid_request_id", "发卡请求编号无效");
  }

  auto tx = TRY(begin(app, request.context()));
  // The lock comes before the search for an earlier card, so that sends of one request for this
  // agent are handled one after another.
  const Employee employee = TRY(lockEmployee(app, tx, request));
  // An empty request id is stored as NULL, and so finds nothing.
  const auto earlier =
      TRY(tx.optional<StoredCard>(concat(kSelectCard, "WHERE agent_id = $1 AND issued_by = $2 AND request_id = $3"),
          employee.id, admin.id, input.request_id));
  if (earlier) {
    if (!sameExpiry(*earlier, input)) return fail(409, "request_conflict", "该发卡请求已使用其他截止时间");
    // A repeat gets the first card back, even if it has been used or has expired since. Nothing
    // was written, so nothing needs a commit.
    return writeJSON<QuotaResetCard>(201, *earlier);
  }

  const QuotaResetCard card = TRY(insertCard(tx, employee, admin, input));
  auditResetCard(tx, request, "employee.quota_reset_card_issued", employee, card);
  TRY(tx.commit());
  return writeJSON(201, card);
}

// The cards that can still be used, the first to expire first.
Result<Response> listQuotaResetCards(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isHuman()) return fail(403, "human_required", "仅真人可查看额度重置卡");
  const auto db = database(app, request);
  // json_agg over no rows is NULL, so an agent without usable cards still gives one row, while an
  // agent out of reach gives none and fails.
  return writeItems(TRY(db.one<std::vector<json::Raw>>(concat(R"sql(
      SELECT (SELECT json_agg(card ORDER BY card.expires_at, card.id)
              FROM (SELECT id, issued_at, expires_at
                    FROM employee_quota_reset_cards
                    WHERE agent_id = $1 AND used_at IS NULL AND expires_at > parlivox_now()) card))sql",
                                                           kReachableEmployee),
      request.path("id"), caller.user.org_id, platformAdmin(app, caller))));
}

Response writeCycleStart(const Time& used_at) {
  // A card used on Monday at 10:00 UTC gives a reset on the next Monday at 10:00 UTC, 168 hours
  // later.
  return writeJSON(200, json::object("used_at", used_at, "resets_at", used_at + kUsageCycle));
}

Result<Response> useQuotaResetCard(App& app, Request& request) {
  const User& person = actor(request).user;
  if (!person.isHuman()) return fail(403, "human_required", "仅真人可使用额度重置卡");

  auto tx = TRY(begin(app, request.context()));
  const Employee employee = TRY(lockEmployee(app, tx, request));
  // The card must belong to the agent in the path, or the no-rows error is returned.
  const auto card = TRY(tx.one<StoredCard>(concat(kSelectCard, "WHERE id = $1 AND agent_id = $2 FOR UPDATE"),
      request.path("card_id"), employee.id));
  // This comes before the test for a used card: the same person repeating the call gets the
  // original times instead of a conflict, and the cycle does not start again.
  if (card.used_by == person.id) return writeCycleStart(card.used_at);
  if (!card.used_by.empty()) return fail(409, "reset_card_used", "这张额度重置卡已被使用");

  // The update tests the expiry itself, so a card cannot lapse between a check and its use. It is
  // refused from the very moment of expires_at.
  const auto used_at = TRY(tx.optional<Time>(R"sql(
      UPDATE employee_quota_reset_cards SET used_at = parlivox_now(), used_by = $2
      WHERE id = $1 AND expires_at > parlivox_now()
      RETURNING used_at)sql",
      card.id, person.id));
  if (!used_at) return fail(409, "reset_card_expired", "这张额度重置卡已过期");
  auditResetCard(tx, request, "employee.quota_reset_card_used", employee, card);
  TRY(tx.commit());
  return writeCycleStart(*used_at);
}

}  // namespace

void registerWeeklyQuotas(Router& authenticated) {
  authenticated.add("PUT /v1/management/employees/{id}/weekly-quota", setWeeklyQuota, featureFail);
  authenticated.add("POST /v1/management/employees/{id}/quota-reset-cards", issueQuotaResetCard, featureFail);
  authenticated.add("GET /v1/agents/{id}/quota-reset-cards", listQuotaResetCards, featureFail);
  authenticated.add("POST /v1/agents/{id}/quota-reset-cards/{card_id}/use", useQuotaResetCard, featureFail);
}

}  // namespace parlivox
