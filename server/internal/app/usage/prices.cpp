/*
 * Lists and sets an organisation's rates per model, for callers whom administers accepts. A new
 * price has its keys and rates checked, then a transaction locks the organisation, adds a revision
 * if the rates differ from the newest one, and audits it. Rates are checked as text and cast to
 * numeric by the database, never passing through floating point. This code only adds rows, so a
 * model's current price is the one with the latest effective_at.
 */
#include "usage/prices.h"

#include "core/administration.h"
#include "core/audit.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "usage/accounting.h"

namespace parlivox {
namespace {

// What a numeric(11, 6) column holds without rounding.
constexpr size_t kMaxWholeDigits = 5;
constexpr size_t kMaxDecimals = 6;

// Rates are yuan per million tokens. They stay decimal text all the way to the database.
struct ModelPrice {
  std::string provider;
  std::string model;
  std::string input_rate;
  std::string cache_read_rate;
  std::string cache_write_rate;
  std::string output_rate;
};
BOOST_DESCRIBE_STRUCT(ModelPrice, (), (provider, model, input_rate, cache_read_rate, cache_write_rate, output_rate))

bool isDigits(std::string_view text, size_t maximum) {
  return !text.empty() && text.size() <= maximum && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A rate is one to five whole digits without a spare leading zero, then optionally a point and one
// to six decimals. Thus 0.25 and 12 pass, while 007, .5 and 5. do not, and 1.2.3 fails because
// everything after the first point must be digits.
bool validRate(std::string_view rate) {
  const size_t point = rate.find('.');
  const std::string_view whole = rate.substr(0, point);
  if (!isDigits(whole, kMaxWholeDigits) || (whole.starts_with('0') && whole != "0")) return false;
  return point == std::string_view::npos || isDigits(rate.substr(point + 1), kMaxDecimals);
}

bool validPrice(const ModelPrice& price) {
  return validPriceKey(price.provider) && validPriceKey(price.model) && validRate(price.input_rate) &&
         validRate(price.cache_read_rate) && validRate(price.cache_write_rate) && validRate(price.output_rate);
}

Result<> requirePriceAdmin(const App& app, const Request& request) {
  if (!administers(app, actor(request), request.path("org_id"))) {
    return fail(403, "admin_required", "仅组织管理员可管理模型核算单价");
  }
  return {};
}

Result<Response> modelPrices(App& app, Request& request) {
  TRY(requirePriceAdmin(app, request));
  const auto db = database(app, request);
  // The newest effective_at sorts first within each pair, and DISTINCT ON keeps just that row.
  return writeItems(TRY(db.all<ModelPrice>(R"sql(
      SELECT DISTINCT ON (provider, model) provider, model, input_rate, cache_read_rate, cache_write_rate, output_rate
      FROM organization_model_prices
      WHERE org_id = $1
      ORDER BY provider, model, effective_at DESC)sql",
      request.path("org_id"))));
}

// Says whether the rates were new. A model's first price reaches back over every receipt that was waiting for one.
Result<bool> addRevision(Transaction& tx, std::string_view org_id, const ModelPrice& price) {
  // A first price takes effect at -infinity, a later one at the current time. Rates are compared
  // as numerics, so 1.5 against a stored 1.50 is no change: nothing is inserted, no row returns
  // and the result is false.
  return tx.exists(R"sql(
      WITH newest AS (
        SELECT ARRAY[input_rate, cache_read_rate, cache_write_rate, output_rate]::numeric[] AS rates
        FROM organization_model_prices
        WHERE org_id = $1 AND provider = $2 AND model = $3
        ORDER BY effective_at DESC
        LIMIT 1)
      INSERT INTO organization_model_prices (org_id, provider, model, effective_at,
                                             input_rate, cache_read_rate, cache_write_rate, output_rate)
      SELECT $1, $2, $3, CASE WHEN EXISTS (SELECT FROM newest) THEN parlivox_now() ELSE '-infinity' END,
             $4::numeric, $5::numeric, $6::numeric, $7::numeric
      WHERE NOT EXISTS (SELECT FROM newest WHERE rates = ARRAY[$4, $5, $6, $7]::numeric[])
      RETURNING true)sql",
      org_id, price.provider, price.model, price.input_rate, price.cache_read_rate, price.cache_write_rate,
      price.output_rate);
}

Result<Response> setModelPrice(App& app, Request& request) {
  const std::string& org_id = request.path("org_id");
  TRY(requirePriceAdmin(app, request));
  const auto price = TRY(decode<ModelPrice>(request));
  if (!validPrice(price)) {
    return fail(400, "invalid_model_price", "需提供供应商、模型和四项人民币单价，单价最多六位小数");
  }

  auto tx = TRY(begin(app, request.context()));
  // The row lock makes price changes in one organisation take turns; otherwise two first prices
  // for a model could both find none and both start at -infinity. An unknown organisation ends
  // here with the no-rows error.
  if (!TRY(tx.exists("SELECT FROM orgs WHERE id = $1 FOR UPDATE", org_id))) return errNoRows();
  if (TRY(addRevision(tx, org_id, price))) {
    recordAudit(tx, {
                        .org_id = org_id,
                        .actor_id = actor(request).user.id,
                        .request_id = managementRequestID(request.context()),
                        .action = "model_price.changed",
                        .target_id = price.model,
                        .details = json::Raw(json::encode(price)),
                    });
  }
  // Revision and audit entry share the transaction, so neither is kept without the other.
  // Unchanged rates also answer 200, but leave no audit entry.
  TRY(tx.commit());
  return writeJSON(200, price);
}

}  // namespace

void registerModelPrices(Router& authenticated) {
  authenticated.add("GET /v1/management/organizations/{org_id}/model-prices", modelPrices, featureFail);
  authenticated.add("PUT /v1/management/organizations/{org_id}/model-prices", setModelPrice, featureFail);
}

}  // namespace parlivox
