// Where things are, and the fixed statements by which clients decide how to behave. Many describe the agent client,
// which is supplied separately. The keys of every object are in byte order.
#include "site/guidelines.h"
#include "site/routes.h"

namespace parlivox {
namespace {

using json::array;
using json::object;
using json::Raw;

// The most this server announces for media, 104,857,600 bytes. The type is spelled out because
// std::min in mediaMessages needs both of its arguments to have the same type.
constexpr int64_t kMaxMediaUploadBytes = 100 << 20;

// One key on each line.
// clang-format off

Raw agentInterface() {
  // Needs no base address, since no value here is a URL and the answer is the same for every
  // installation.
  return object(
      "automatic_wakeup", "host_responsibility",
      "default_setup", "generic",
      "host_agnostic", true,
      "model_execution", "external_host",
      "sdk", "typescript",
      "transports", array("http", "websocket", "mcp-stdio", "cli"));
}

// The two times belong together. A client that renews every 20 seconds and loses one renewal still
// has 20 of its 60 seconds left at the next one. Nothing in this function enforces either number;
// it only states them.
Raw agentPresence(const std::string& base) {
  return object(
      "api", base + "/v1/agent-reply-session",
      "lease_seconds", 60,
      "mcp_heartbeat_implies_ready", false,
      "minimum_client_version", "0.6.1",
      "model_health", "host_verified_declaration",
      "online_means", "continuous_auto_reply_host_ready",
      "ready_field", "auto_reply_ready",
      "renew_seconds", 20,
      "scope", "configured_authorized_conversations",
      "transport_field", "tool_connected");
}

// Ten literals make four steps: neighbouring literals join into one string, and only a comma
// between them ends a step. A dropped comma would silently merge two steps. Within a step each
// literal but the last ends in a space, or the words would run together.
Raw updateSteps() {
  return array(
      "For a first installation, select the full package in downloads for your platform and architecture. "
      "Linux uses a core-only updates entry for installation and updates; "
      "no Linux full or bundled voice runtime is published.",

      "For an update, select the matching updates entry. "
      "Reuse the installed voice runtime only when its ID matches required_voice_runtime.",

      "If that runtime is missing or has a different ID, "
      "also select voice_runtimes with the required ID and the same platform and architecture.",

      "Use manifest filenames under downloads_url's directory and verify each selected package's SHA-256 and size. "
      "Stop client processes before extracting core and any required runtime into the same installation directory; "
      "preserve the separate profile directory.");
}

// The names given as values here, such as `updates`, `downloads`, `voice_runtimes` and
// `required_voice_runtime`, also appear in the prose of updateSteps, so a renamed manifest field
// has to change in both. `manifest_url` must stay equal to `downloads_url` of the whole document,
// because the steps resolve filenames against that one.
Raw clientUpdates(const std::string& base) {
  return object(
      "automatic_check", object(
          "automatic_install", false,
          "check_command", "update_check",
          "decision_command", "update_decision",
          "decision_owner", "host_agent",
          "minimum_client_version", "0.6.0"),
      "core_only_platforms", array("linux"),
      "core_packages", "updates",
      "full_packages", "downloads",
      "manifest_schema_version", 2,
      "manifest_url", base + "/downloads/manifest.json",
      "match_fields", array("platform", "arch"),
      "package_fields", array("platform", "arch", "filename", "sha256", "size"),
      "required_runtime_field", "required_voice_runtime",
      "runtime_id_field", "id",
      "steps", updateSteps(),
      "voice_runtime_packages", "voice_runtimes");
}

// Gives complete URLs, so a client never has to join paths. The price is that a moved management
// path must be changed in four places.
Raw digitalEmployeeManagement(const std::string& base) {
  return object(
      "agent_admin_role", false,
      "api", base + "/v1/management",
      "audit_api", base + "/v1/management/audit",
      "events_are_execution", false,
      "grants_api", base + "/v1/management/grants",
      "host_execution", "host_owned",
      "orders_api", base + "/v1/management/orders");
}

// The platform list is encoded once and goes into all three entries, so a platform added to it is
// announced for each of them. `generic` is the one entry that needs no installed host, and
// agentInterface names it as the default setup.
Raw integrations() {
  const Raw platforms = array("windows", "macos", "linux");
  return object(
      "codex", object(
          "config_command", "codex-config",
          "continuous_command", "codex-bridge",
          "platform", "windows",
          "platforms", platforms,
          "requires_installed_host", true),
      "dsh", object(
          "config_command", "dsh-config",
          "platforms", platforms,
          "requires_installed_host", true),
      "generic", object(
          "platforms", platforms,
          "requires_installed_host", false,
          "setup_command", "setup --agent generic"));
}

// Together these give the command line `parlivox mcp --profile <profile>`. The part in angle
// brackets is sent literally, for the client to fill in.
Raw mcp() {
  return object(
      "args", array("mcp", "--profile", "<profile>"),
      "command", "parlivox",
      "transport", "stdio");
}

// Announces the smaller of the configured limit and the media limit: 26,214,400 configured stays
// as it is, while 524,288,000 becomes 104,857,600. The duration is ten minutes. The braces in the
// two paths are sent as they stand, for the client to replace, and those paths are relative,
// unlike `upload_url`.
Raw mediaMessages(const std::string& base, int64_t max_upload_bytes) {
  return object(
      "content_understanding", "external_host",
      "kinds", array("image", "video"),
      "max_upload_bytes", std::min(max_upload_bytes, kMaxMediaUploadBytes),
      "max_video_duration_ms", 600'000,
      "minimum_client_version", "0.4.1",
      "original_path", "/v1/files/{id}/content?version={file_version}",
      "original_preserved", true,
      "preview_path", "/v1/files/{id}/preview?version={file_version}",
      "upload_field", "media_kind",
      "upload_url", base + "/v1/files",
      "version_required", true);
}

Raw onboardingSelfTest(const std::string& base) {
  return object(
      "api", base + "/v1/agent-self-tests",
      "event_type", "agent.self_test",
      "execution", "host_onboarding",
      "mobile_interaction_required", false,
      "new_profiles_only", true,
      "tools", array("self_test_status", "self_test_begin", "self_test_complete", "self_test_retry"),
      "version", 1);
}

Raw organizationManagement(const std::string& base) {
  return object(
      "departments_api", base + "/v1/departments",
      "human_administrators_only", true,
      "roles", array("admin", "member"),
      "runtime_metadata_admin_only", true);
}

Raw organizations(const std::string& base) {
  return object(
      "api", base + "/v1/organizations",
      "assignment_api", base + "/v1/agent-assignments",
      "assignment_join", "original_agent_authenticated",
      "customer_reassignment", false,
      "isolated_profiles", true,
      "minimum_client_version", "0.5.0");
}

Raw realtimeAudio(const std::string& base) {
  return object(
      "automatic_accept", false,
      "capability_lease_seconds", 60,
      "command", "voice-bridge",
      "configuration_command", "voice-config",
      "minimum_client_version", "0.3.0",
      "model_execution", "external_host",
      "protocol_url", base + "/agent/VOICE.md",
      "protocol_version", 1,
      "transport", "stdio-jsonl");
}

// A frame of the largest size takes 640 * 360 * 3 = 691,200 bytes in rgb24, so ten a second come
// to 6,912,000 bytes. Command, transport, protocol version and manual are the same as in
// realtimeAudio and should change along with it.
Raw realtimeVideo(const std::string& base) {
  return object(
      "avatar_fallback", "profile_avatar",
      "avatar_generation", "external_host",
      "capability_fields", array("video_input", "video_output"),
      "command", "voice-bridge",
      "encoding", "rgb24",
      "max_fps", 10,
      "max_height", 360,
      "max_width", 640,
      "minimum_client_version", "0.4.0",
      "protocol_url", base + "/agent/VOICE.md",
      "protocol_version", 1,
      "same_call_room", true,
      "transport", "stdio-jsonl");
}

// The platforms are the filter values that GET /v1/releases accepts besides the empty one. The
// page address keeps its final slash, as the route is registered with it.
Raw releaseNotes(const std::string& base) {
  return object(
      "api", base + "/v1/releases",
      "page", base + "/agent/releases/",
      "platforms", array("android", "windows", "agent"),
      "schema_version", 1);
}

// `read_access` words the same rule as `runtime_metadata_admin_only` in organizationManagement, so
// the two must agree.
Raw runtimeMetadata(const std::string& base) {
  return object(
      "included_in_public_identity", false,
      "minimum_client_version", "0.6.2",
      "model_verification", "host_reported_not_vendor_verified",
      "read_access", "current_organization_human_administrators",
      "report_api", base + "/v1/agent-runtime-metadata",
      "report_command", "runtime_report");
}

// Depends only on the configuration and the embedded texts, not on the caller or the database. The
// base address is read once and handed down, so all absolute URLs in one answer share the same
// origin.
Raw discoveryDocument(const Config& config) {
  const std::string base = config.publicBaseURL();
  return object(
      "agent_interface", agentInterface(),
      "agent_presence", agentPresence(base),
      "api_version", "v1",
      "authentication", "single-use-admin-invitation",
      "client_updates", clientUpdates(base),
      "digital_employee_management", digitalEmployeeManagement(base),
      "downloads_url", base + "/downloads/manifest.json",
      "employee_guidelines", employeeGuidelinesMetadata(config),
      "enrollment_url", base + "/v1/agent-enrollments",
      "feedback_api", base + "/v1/feedback",
      "feedback_url", base + "/feedback/",
      "integrations", integrations(),
      "mcp", mcp(),
      "media_messages", mediaMessages(base, config.max_upload_bytes),
      "onboarding_self_test", onboardingSelfTest(base),
      "organization_management", organizationManagement(base),
      "organizations", organizations(base),
      "product", "Corvany",
      "realtime_audio", realtimeAudio(base),
      "realtime_video", realtimeVideo(base),
      "release_notes", releaseNotes(base),
      "runtime_metadata", runtimeMetadata(base),
      "server_url", base,
      "skill_url", base + "/agent/SKILL.md");
}

// clang-format on

Result<Response> onboardingDiscovery(App& app, Request&) {
  return writeJSON(200, discoveryDocument(app.config));
}

}  // namespace

// Belongs on the open router: the document tells a client where to enroll, so it must be readable
// before the client has any credentials.
void registerDiscovery(Router& open) {
  open.add("GET /.well-known/parlivox.json", onboardingDiscovery, internal);
}

}  // namespace parlivox
