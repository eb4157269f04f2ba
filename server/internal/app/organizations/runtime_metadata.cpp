/*
 * Keeps two accounts of the software an agent runs on: what an administrator declared and what the
 * agent itself reported. Both live in one row per agent, and each writer updates only its own
 * columns, so neither overwrites the other. Values are trimmed and checked before they are stored.
 * Reading goes through runtimeMetadata, which turns the row into a view with two optional halves
 * and also serves as the reply to an administrator's update.
 */
#include "core/administration.h"
#include "core/transaction.h"
#include "organizations/routes.h"

namespace parlivox {
namespace {

constexpr size_t kMaxHostBytes = 80;
constexpr size_t kMaxModelBytes = 200;

// The part shared by declarations and reports, so that cleanRuntimeDetails can check both through
// this base.
struct RuntimeDetails {
  std::string host_name;
  std::string host_version;
  std::string model;
};
// Boost.Describe exposes just the members listed, so a new field must be added here as well as to
// the struct.
BOOST_DESCRIBE_STRUCT(RuntimeDetails, (), (host_name, host_version, model))

struct RuntimeReport : RuntimeDetails {
  std::string model_source;  // "configured", "observed" or "unknown"
};
BOOST_DESCRIBE_STRUCT(RuntimeReport, (RuntimeDetails), (model_source))

struct DeclaredRuntimeDetails : RuntimeDetails {
  Time updated_at;
  std::string updated_by;
};
BOOST_DESCRIBE_STRUCT(DeclaredRuntimeDetails, (RuntimeDetails), (updated_at, updated_by))

struct ReportedRuntimeDetails : RuntimeReport {
  Time reported_at;
  bool is_current_instance = false;
};
BOOST_DESCRIBE_STRUCT(ReportedRuntimeDetails, (RuntimeReport), (reported_at, is_current_instance))

struct RuntimeMetadataView {
  std::string user_id;
  std::optional<DeclaredRuntimeDetails> declared;
  std::optional<ReportedRuntimeDetails> reported;
};
BOOST_DESCRIBE_STRUCT(RuntimeMetadataView, (), (user_id, declared, reported))

struct RuntimeMetadataRow {
  // Either half may be missing, because the row is created by whichever side writes first.
  std::optional<RuntimeDetails> declared;
  std::optional<Time> declared_at;
  std::string declared_by;
  std::optional<RuntimeReport> reported;
  std::optional<Time> reported_at;
  bool is_current_instance = false;
};
BOOST_DESCRIBE_STRUCT(RuntimeMetadataRow, (),
    (declared, declared_at, declared_by, reported, reported_at, is_current_instance))

// Plain names and versions only, so that no address, path or credential is stored by accident.
bool validRuntimeValue(std::string_view value, size_t maximum) {
  const bool address = value.contains(":/") || value.find_first_of("@?#\\") != std::string_view::npos;
  const bool path =
      value.starts_with('/') || value.starts_with("~/") || value.starts_with("./") || value.starts_with("../");
  // The limit counts bytes, not characters. An empty value passes, so a caller that needs one has
  // to check for it.
  return value.size() <= maximum && !address && !path && !hasControl(value);
}

// Trims the values, and says whether they will do.
bool cleanRuntimeDetails(RuntimeDetails& details) {
  // Trims in place, so the text that is checked is also the text that is stored.
  for (std::string* value : {&details.host_name, &details.host_version, &details.model}) {
    *value = std::string(trim(*value));
  }
  return validRuntimeValue(details.host_name, kMaxHostBytes) &&
         validRuntimeValue(details.host_version, kMaxHostBytes) && validRuntimeValue(details.model, kMaxModelBytes);
}

bool sourceFitsModel(const RuntimeReport& report) {
  // The source must agree with the model: no model goes only with "unknown", and a named model
  // only with "configured" or "observed".
  if (report.model.empty()) return report.model_source == "unknown";
  return oneOf(report.model_source, {"configured", "observed"});
}

Result<RuntimeMetadataView> runtimeMetadata(const Querier& db, std::string_view org_id, const std::string& agent_id) {
  // The join matches only while the device row still carries the instance that made the report.
  // Once another instance has taken its place, d.instance_id is NULL and the report no longer
  // counts as current. An agent without a row gets a default one, and so a view with both halves
  // empty.
  const auto row = TRY(db.optional<RuntimeMetadataRow>(R"sql(
      SELECT m.declared, m.declared_at, m.declared_by, m.reported, m.reported_at,
             d.instance_id <> '' AS is_current_instance
      FROM agent_runtime_metadata m LEFT JOIN devices d USING (user_id, device_id, instance_id)
      WHERE m.user_id = $1 AND m.org_id = $2)sql",
                           agent_id, org_id))
                       .value_or(RuntimeMetadataRow());
  RuntimeMetadataView view{.user_id = agent_id};
  // A half is shown only when both its details and its time are present.
  if (row.declared && row.declared_at) view.declared = {*row.declared, *row.declared_at, row.declared_by};
  if (row.reported && row.reported_at) view.reported = {*row.reported, *row.reported_at, row.is_current_instance};
  return view;
}

Result<Response> getRuntimeMetadata(App& app, Request& request) {
  const auto tx = TRY(adminRuntimeTransaction(app, request));
  return writeJSON(200, TRY(runtimeMetadata(tx, actor(request).user.org_id, request.path("id"))));
}

Result<Response> updateRuntimeMetadata(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const User& admin = actor(request).user;
  auto details = TRY(decode<RuntimeDetails>(request));
  // Blank values are accepted here, so an administrator may declare a model without a host.
  if (!cleanRuntimeDetails(details)) {
    return fail(400, "invalid_runtime_metadata", "仅填写宿主名称、版本和模型名称，不要填写地址、凭据或控制字符");
  }

  auto tx = TRY(adminRuntimeTransaction(app, request));
  // The conflict branch sets only the declared columns and leaves an existing report alone.
  tx.defer(R"sql(
      INSERT INTO agent_runtime_metadata (user_id, org_id, declared, declared_at, declared_by)
      VALUES ($1, $2, $3, parlivox_now(), $4)
      ON CONFLICT (user_id) DO UPDATE SET declared = $3, declared_at = parlivox_now(), declared_by = $4)sql",
      request.path("id"), admin.org_id, details, admin.id);
  // Read back inside the transaction, so the reply has the database's own timestamp and any
  // reported half.
  const RuntimeMetadataView view = TRY(runtimeMetadata(tx, admin.org_id, request.path("id")));
  TRY(tx.commit());
  return writeJSON(200, view);
}

Result<Response> reportRuntimeMetadata(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅数字员工可报告自己的运行资料");
  auto report = TRY(decode<RuntimeReport>(request));
  // Cleaning must come first: a host name of spaces becomes empty by trimming and is then caught
  // by the empty check.
  if (!cleanRuntimeDetails(report) || report.host_name.empty() || !sourceFitsModel(report)) {
    return fail(400, "invalid_runtime_metadata", "请提供宿主名称及真实的模型来源，未知模型留空");
  }

  auto tx = TRY(begin(app, request.context()));
  // Selecting from devices makes the caller's registration a condition of the write. If the device
  // is not registered with this same, non-empty instance, no row is inserted or updated and
  // nothing is returned, which leads to the 409 below.
  const auto reported_at = TRY(tx.optional<Time>(R"sql(
      INSERT INTO agent_runtime_metadata (user_id, org_id, reported, reported_at, device_id, instance_id)
      SELECT user_id, $4, $5, parlivox_now(), device_id, instance_id
      FROM devices
      WHERE user_id = $1 AND device_id = $2 AND instance_id = $3 AND instance_id <> ''
      ON CONFLICT (user_id) DO UPDATE
      SET reported = $5, reported_at = parlivox_now(), device_id = $2, instance_id = $3
      RETURNING reported_at)sql",
      caller.user.id, caller.device_id, caller.instance_id, caller.user.org_id, report));
  if (!reported_at) return fail(409, "agent_runtime_required", "请先注册当前设备实例");
  TRY(tx.commit());
  return writeJSON(200, json::object("ok", true, "reported_at", *reported_at));
}

}  // namespace

void registerRuntimeMetadata(Router& router) {
  router.add("GET /v1/members/{id}/runtime-metadata", getRuntimeMetadata, featureFail);
  router.add("PATCH /v1/members/{id}/runtime-metadata", updateRuntimeMetadata, featureFail);
  // The path has no member id, because an agent can report only for itself.
  router.add("POST /v1/agent-runtime-metadata", reportRuntimeMetadata, featureFail);
}

}  // namespace parlivox
