#include "usage/snapshot.h"

#include "core/authority.h"
#include "usage/accounting.h"

namespace parlivox {
namespace {

// The receipts of one provider and model. A count is unknown as soon as one of them lacks it.
struct ModelUsage {
  std::string provider;
  std::string model;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> cache_read_tokens;
  std::optional<int64_t> cache_write_tokens;
  std::optional<int64_t> output_tokens;
  int64_t input_cost_micros = 0;
  int64_t cache_read_cost_micros = 0;
  int64_t cache_write_cost_micros = 0;
  int64_t output_cost_micros = 0;
  int64_t cost_micros = 0;
  int64_t unpriced_count = 0;
};
BOOST_DESCRIBE_STRUCT(ModelUsage, (),
    (provider, model, input_tokens, cache_read_tokens, cache_write_tokens, output_tokens, input_cost_micros,
        cache_read_cost_micros, cache_write_cost_micros, output_cost_micros, cost_micros, unpriced_count))

struct WeeklyTokenUsage {
  int64_t used_cost_micros = 0;
  int64_t limit_cost_micros = 0;
  int64_t unpriced_count = 0;
  int64_t blocking_unpriced_count = 0;  // those since the budget was switched on
  std::vector<ModelUsage> cost_breakdown;
  int64_t used_tokens = 0;
  int64_t limit_tokens = 0;
  Time week_start;
  Time resets_at;
};
BOOST_DESCRIBE_STRUCT(WeeklyTokenUsage, (),
    (used_cost_micros, limit_cost_micros, unpriced_count, blocking_unpriced_count, cost_breakdown, used_tokens,
        limit_tokens, week_start, resets_at))

// Cycles are laid end to end from the last use of a reset card. Without one they are the calendar weeks of UTC+8, and
// any Monday's midnight in that zone is as good an anchor as another.
constexpr std::string_view kTokenWeekAnchor = "2024-01-01T00:00:00+08:00";

// One statement, so that receipts, prices, limits and cards are seen in one state. Costs stay exact decimals until
// each figure is rounded on its own. $4 is the length of a cycle, $5 the default anchor and $6 the largest amount.
std::string weeklyUsageSnapshotQuery() {
  return concat(R"sql(
      WITH employee AS (
        SELECT id, weekly_token_limit, weekly_cost_limit_micros, cost_budget_started_at,
               date_bin($4::interval, parlivox_now(), COALESCE(
                 (SELECT max(used_at) FROM employee_quota_reset_cards WHERE agent_id = $1), $5)) AS week_start)sql",
      kReachableEmployee, R"sql(),
      models AS (
        SELECT provider, model,
          sum(total_tokens) AS tokens,
          COALESCE(sum(input_cost + cache_read_cost + cache_write_cost + output_cost), 0) AS cost,
          CASE WHEN every(input_tokens IS NOT NULL) THEN LEAST(sum(input_tokens), $6::bigint) END AS input_tokens,
          CASE WHEN every(cache_read_tokens IS NOT NULL) THEN LEAST(sum(cache_read_tokens), $6) END AS cache_read_tokens,
          CASE WHEN every(cache_write_tokens IS NOT NULL) THEN LEAST(sum(cache_write_tokens), $6) END
            AS cache_write_tokens,
          CASE WHEN every(output_tokens IS NOT NULL) THEN LEAST(sum(output_tokens), $6) END AS output_tokens,
          LEAST(round(COALESCE(sum(input_cost), 0)), $6) AS input_cost_micros,
          LEAST(round(COALESCE(sum(cache_read_cost), 0)), $6) AS cache_read_cost_micros,
          LEAST(round(COALESCE(sum(cache_write_cost), 0)), $6) AS cache_write_cost_micros,
          LEAST(round(COALESCE(sum(output_cost), 0)), $6) AS output_cost_micros,
          count(*) FILTER (WHERE total_tokens > 0 AND input_cost IS NULL) AS unpriced_count,
          count(*) FILTER (WHERE total_tokens > 0 AND input_cost IS NULL AND occurred_at >= cost_budget_started_at)
            AS blocking_count
        FROM employee
        JOIN employee_priced_usage ON agent_id = employee.id AND occurred_at >= week_start
                                  AND occurred_at < week_start + $4
        GROUP BY provider, model),
      totals AS (
        SELECT LEAST(COALESCE(sum(tokens), 0), $6) AS used_tokens,
               LEAST(round(COALESCE(sum(cost), 0)), $6) AS used_cost_micros,
               sum(unpriced_count) AS unpriced_count,
               sum(blocking_count) AS blocking_unpriced_count,
               json_agg(entry ORDER BY provider NULLS LAST, model NULLS LAST) AS cost_breakdown
        FROM (SELECT *, LEAST(round(cost), $6) AS cost_micros FROM models) entry)
      SELECT week_start, week_start + $4 AS resets_at,
             weekly_token_limit AS limit_tokens, weekly_cost_limit_micros AS limit_cost_micros, totals.*
      FROM employee, totals)sql");
}

Result<WeeklyTokenUsage> readWeeklyUsage(const App& app, const Querier& db, std::string_view employee_id,
    const Actor& caller) {
  return db.one<WeeklyTokenUsage>(weeklyUsageSnapshotQuery(), employee_id, caller.user.org_id,
      platformAdmin(app, caller), kUsageCycle, kTokenWeekAnchor, kMaxUsageAmount);
}

Result<Response> weeklyUsage(App& app, Request& request) {
  const Actor& caller = actor(request);
  std::string_view employee_id = request.path("id");
  if (employee_id == "me") {
    if (!caller.user.isAgent()) return fail(403, "agent_required", "仅数字员工可查询自身任务额度");
    employee_id = caller.user.id;
  }
  return writeJSON(200, TRY(readWeeklyUsage(app, database(app, request), employee_id, caller)));
}

}  // namespace

void registerUsageSnapshot(Router& authenticated) {
  authenticated.add("GET /v1/agents/{id}/weekly-usage", weeklyUsage, featureFail);
}

}  // namespace parlivox
