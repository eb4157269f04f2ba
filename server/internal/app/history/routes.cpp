/*
 * Registers a device for history exchange, answers with the policy that governs it, and sets up
 * the history routes. Registration writes the device row first and then reads the same policy that
 * the policy route gives, adding the caller's device id. The device list and the websocket share
 * one relay object, which is made once when the routes are registered.
 */
#include "history/routes.h"

#include "history/file_info.h"
#include "history/relay.h"

namespace parlivox {
namespace {

constexpr int64_t kProtocolVersion = 1;
constexpr int64_t kOfflineRetentionDays = 14;  // the triggers that set the deadlines hold the same figure
constexpr size_t kMaxDeviceNameBytes = 120;

struct HistoryPolicy {
  OmitEmpty<std::string> device_id;  // in the answer to a registration
  bool enabled = false;
  std::optional<Time> first_enabled_at;
  // `readPolicy` selects neither this field nor `version`, so clients get the constants here, not
  // values from the table.
  int64_t offline_retention_days = kOfflineRetentionDays;
  int64_t version = kProtocolVersion;
};
BOOST_DESCRIBE_STRUCT(HistoryPolicy, (), (device_id, enabled, first_enabled_at, offline_retention_days, version))

struct DeviceRegistration {
  int64_t version = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeviceRegistration, (), (version, name))

Result<HistoryPolicy> readPolicy(const Querier& db) {
  return db.one<HistoryPolicy>("SELECT enabled, first_enabled_at FROM terminal_history_policy");
}

Result<Response> historyPolicy(App& app, Request& request) {
  return writeJSON(200, TRY(readPolicy(database(app, request))));
}

// A registration belongs to the login session, so a device that logs in again must register again.
Result<Response> registerHistoryDevice(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<DeviceRegistration>(request));
  // The version must match exactly: 2 is refused just as 0 is. The device id comes from the
  // authenticated caller, not from the body.
  if (input.version != kProtocolVersion || !clean(input.name, kMaxDeviceNameBytes) || caller.device_id.empty()) {
    return fail(400, "invalid_history_device", "设备同步版本或名称无效");
  }

  const auto db = database(app, request);
  // There is one row per user and device, so registering again overwrites the version, name and
  // session in place.
  TRY(db.exec(R"sql(
      INSERT INTO devices (user_id, device_id, history_version, machine_name, history_session_id)
      VALUES ($1, $2, $3, $4, $5)
      ON CONFLICT (user_id, device_id) DO UPDATE SET history_version = $3, machine_name = $4, history_session_id = $5)sql",
      caller.user.id, caller.device_id, input.version, input.name, caller.session_id));
  HistoryPolicy answer = TRY(readPolicy(db));
  answer.device_id = caller.device_id;
  return writeJSON(200, answer);
}

}  // namespace

void registerTerminalHistory(Router& authenticated) {
  // Each bound handler holds a copy of this pointer, which keeps the relay alive as long as the
  // routes.
  const auto relay = std::make_shared<HistoryRelay>();
  authenticated.add("POST /v1/history/device", registerHistoryDevice, internal);
  authenticated.add("GET /v1/history/policy", historyPolicy, internal);
  authenticated.add("GET /v1/history/devices", std::bind_front(historyDevices, relay), internal);
  authenticated.add("GET /v1/history/ws", std::bind_front(historyWS, relay), internal);
  authenticated.add("GET /v1/history/files/{id}", historyFile, featureFail);
}

}  // namespace parlivox
