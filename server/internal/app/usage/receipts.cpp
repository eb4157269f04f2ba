/*
 * Takes an agent's token usage reports and stores one receipt for each agent and usage id.
 * readUsageReport decodes a report and refuses bad values before a transaction is opened, and
 * storeReceipt settles new, repeated and conflicting reports in a single statement. An agent can
 * therefore send a report again after a lost answer, with more detail if it has it. A conflicting
 * report gets 409 and changes nothing.
 */
#include "usage/receipts.h"

#include "core/transaction.h"
#include "usage/accounting.h"

namespace parlivox {
namespace {

constexpr size_t kMaxUsageIDBytes = 256;
constexpr size_t kMaxUsageTaskIDBytes = 512;
constexpr Duration kMaxClockSkew = 5min;

// The counts are disjoint parts of a receipt's total. An absent count is unknown, which is not the same as zero.
struct UsagePricingDetail {
  OmitEmpty<std::string> provider;
  OmitEmpty<std::string> model;
  OmitNull<int64_t> input_tokens;
  OmitNull<int64_t> cache_read_tokens;
  OmitNull<int64_t> cache_write_tokens;
  OmitNull<int64_t> output_tokens;

  // Absent counts add zero, so the parts may fall short of the total: 600 input and 300 output
  // tokens fit a total of 1000. Each count is bounded before it is added, and four of at most 2^53
  // - 1 stay far below the int64_t limit.
  bool valid(int64_t total_tokens) const {
    int64_t sum = 0;
    for (const auto& count : {input_tokens, cache_read_tokens, cache_write_tokens, output_tokens}) {
      if (!validUsageAmount(unwrapped(count))) return false;
      sum += count.value_or(0);
    }
    return sum <= total_tokens && (provider.empty() || validPriceKey(provider)) &&
           (model.empty() || validPriceKey(model));
  }
};
BOOST_DESCRIBE_STRUCT(UsagePricingDetail, (),
    (provider, model, input_tokens, cache_read_tokens, cache_write_tokens, output_tokens))

struct UsageReport {
  std::string usage_id;
  std::string task_id;
  // Optional, so that a missing total is refused while a reported zero is accepted.
  std::optional<int64_t> total_tokens;
  Time occurred_at;
  UsagePricingDetail pricing_detail;
};
BOOST_DESCRIBE_STRUCT(UsageReport, (), (usage_id, task_id, total_tokens, occurred_at, pricing_detail))

Result<UsageReport> readUsageReport(const Request& request) {
  auto report = TRY(decode<UsageReport>(request));
  if (!clean(report.usage_id, kMaxUsageIDBytes) || !clean(report.task_id, kMaxUsageTaskIDBytes) ||
      !report.total_tokens || !validUsageAmount(report.total_tokens) || report.occurred_at.isZero() ||
      report.occurred_at > Time::now() + kMaxClockSkew) {
    return fail(400, "invalid_token_usage", "请提交有效的任务编号、用量编号、Token 数量和实际发生时间");
  }
  // The dereference relies on the check above, which has refused a report without a total.
  if (!report.pricing_detail.valid(*report.total_tokens)) {
    return fail(400, "invalid_pricing_detail", "计价明细须使用互不重复的 Token 数量，合计不可超过总数");
  }
  return report;
}

// A repeat may know more of the detail than is stored, or less, but may contradict nothing. The fuller detail is kept.
// Says whether the report was new or such a repeat.
Result<bool> storeReceipt(Transaction& tx, std::string_view agent_id, const UsageReport& report) {
  // With 600 input tokens stored, a repeat that adds 300 output tokens contains that detail and
  // replaces it, and one without detail leaves it alone. A repeat with 700 input tokens neither
  // contains it nor is contained, so WHERE skips the update, no row returns and the result is
  // false.
  return tx.exists(R"sql(
      INSERT INTO employee_token_usage AS stored (agent_id, usage_id, task_id, total_tokens, occurred_at, pricing_detail)
      VALUES ($1, $2, $3, $4, $5, NULLIF($6::jsonb, '{}'))
      ON CONFLICT (agent_id, usage_id) DO UPDATE
      SET pricing_detail = CASE WHEN stored.pricing_detail @> $6 THEN stored.pricing_detail
                                ELSE EXCLUDED.pricing_detail END
      WHERE (stored.task_id, stored.total_tokens, stored.occurred_at) = ($3, $4, $5)
        AND (stored.pricing_detail IS NULL OR stored.pricing_detail <@ $6 OR stored.pricing_detail @> $6)
      RETURNING true)sql",
      agent_id, report.usage_id, report.task_id, report.total_tokens, report.occurred_at, report.pricing_detail);
}

Result<Response> reportTokenUsage(App& app, Request& request) {
  const User& agent = actor(request).user;
  if (!agent.isAgent()) return fail(403, "agent_required", "仅数字员工可登记自己的任务用量");
  const UsageReport report = TRY(readUsageReport(request));

  auto tx = TRY(begin(app, request.context()));
  if (!TRY(storeReceipt(tx, agent.id, report))) return fail(409, "usage_conflict", "同一用量编号已登记不同的数据");
  TRY(tx.commit());
  return writeOK();
}

}  // namespace

void registerUsageReceipts(Router& authenticated) {
  authenticated.add("POST /v1/agents/me/token-usage", reportTokenUsage, featureFail);
}

}  // namespace parlivox
