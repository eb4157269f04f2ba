// An agent that lost an answer can always retry: creation is idempotent by its own key, and an update names the
// version that it expects.

#include "tasks/routes.h"

#include "core/transaction.h"
#include "files/file.h"
#include "foundation/crypto.h"
#include "tasks/task.h"

namespace parlivox {
namespace {

// The text limits count bytes, not characters: a title of 500 bytes holds 166 Chinese characters
// at three bytes each in UTF-8.
constexpr size_t kMaxClientTaskIDBytes = 128;
constexpr size_t kMaxTaskTitleBytes = 500;
constexpr size_t kMaxSummaryBytes = 16000;
constexpr size_t kMaxStepBytes = 2000;
constexpr size_t kMaxResultFiles = 100;
constexpr int kMaxListedTasks = 500;

// Stored request hashes are taken over this record's encoding, so its members and their order must never change.
struct CreateInput {
  std::string client_task_id;
  std::string conversation_id;
  std::string title;
  std::string status;
  std::string summary;
  std::string step;
  std::optional<double> progress;
  std::vector<std::string> result_file_ids;
};
BOOST_DESCRIBE_STRUCT(CreateInput, (),
    (client_task_id, conversation_id, title, status, summary, step, progress, result_file_ids))

// What is absent or null stays as it is, except that a null `progress` clears it.
struct UpdateInput {
  // Zero stands for a version that was not sent, which `acceptable` refuses.
  int64_t expected_version = 0;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> step;
  // Kept as raw JSON because an optional number could not tell a missing field from a null one:
  // empty text means missing, the text `null` means clear.
  json::Raw progress;
  std::optional<std::vector<std::string>> result_file_ids;
};
BOOST_DESCRIBE_STRUCT(UpdateInput, (), (expected_version, status, summary, step, progress, result_file_ids))

Result<> requireAgent(const Actor& caller) {
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅数字员工可上报工作状态");
  return {};
}

// Checks the report by itself, without regard to the task's earlier status. No order of statuses
// is enforced, so a completed task may be reported as running again.
bool validReport(std::string_view status, std::string_view summary, std::string_view step) {
  return oneOf(status, {"pending", "running", "waiting_input", "completed", "failed", "cancelled"}) &&
         summary.size() <= kMaxSummaryBytes && step.size() <= kMaxStepBytes;
}

bool validProgress(std::optional<double> progress) {
  // Both bounds are allowed: 0 and 100 pass, 100.5 does not. No value at all is valid too.
  return !progress || (*progress >= 0 && *progress <= 100);
}

// The conversation is not checked here, as createTask answers its absence with an error of its
// own.
bool acceptable(const CreateInput& input) {
  return !input.client_task_id.empty() && input.client_task_id.size() <= kMaxClientTaskIDBytes &&
         !isBlank(input.title) && input.title.size() <= kMaxTaskTitleBytes &&
         validReport(input.status, input.summary, input.step) && validProgress(input.progress);
}

bool acceptable(const UpdateInput& input) {
  // A missing summary or step passes as empty text, but the status must be sent with every update.
  // Progress is still raw at this point and is checked in applyUpdate.
  return input.expected_version > 0 && validReport(input.status, input.summary.value_or(""), input.step.value_or(""));
}

// Result files must be files that the agent can see, of the task's conversation or its own.
Result<> taskFiles(const App& app, const Querier& tx, const Actor& agent, std::string_view conversation_id,
    const std::vector<std::string>& file_ids) {
  // The count comes first because each file below costs a lookup of its own.
  if (file_ids.size() > kMaxResultFiles) return fail(400, "too_many_files", "单个任务最多关联100个结果文件");
  for (const std::string& id : file_ids) {
    const File file = TRY(fileAccess(app, tx, id, agent));
    if (!attachable(file, conversation_id)) {
      return fail(400, "file_scope", "结果文件必须对任务所在会话可见");
    }
  }
  return {};
}

Result<Response> listTasks(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& conversation_id = request.query("conversation_id");
  const auto db = database(app, request);
  TRY(fileScope(app, db, conversation_id, caller));
  // An empty filter matches every row and any other value only its own: with `$3` empty the first
  // test holds throughout, with `c1` just for tasks of `c1`. The join on members limits the list
  // to conversations that the caller belongs to, whatever the filters say.
  return writeItems(TRY(db.all<Task>(selectTasks(R"sql(
      JOIN conversation_members m ON m.conversation_id = t.conversation_id AND m.user_id = $2
      WHERE t.org_id = $1 AND $3 IN ('', m.conversation_id) AND $4 IN ('', t.agent_id)
      ORDER BY t.updated_at DESC
      LIMIT $5)sql"),
      caller.user.org_id, caller.user.id, conversation_id, request.query("agent_id"), kMaxListedTasks)));
}

// The task that an identical request has made, as it is now, or nothing while the key is unused.
Result<std::optional<Task>> earlierTask(const Querier& tx, const Actor& agent, std::string_view client_task_id,
    std::string_view request_hash) {
  using Earlier = std::tuple<std::string, std::string>;
  // The key is looked up per agent, so two agents may use the same `client_task_id` without
  // meeting.
  const auto earlier = TRY(tx.optional<Earlier>(
      "SELECT id, request_hash FROM tasks WHERE agent_id = $1 AND client_task_id = $2", agent.user.id, client_task_id));
  if (!earlier) return std::nullopt;
  const auto& [id, earlier_hash] = *earlier;
  // The same key with, say, another title is a different request. Answering it with the stored
  // task would hide that the new content was never saved.
  if (earlier_hash != request_hash) return fail(409, "idempotency_conflict", "任务请求编号已被其他请求使用");
  return tx.optional<Task>(selectTasks("WHERE t.id = $1"), id);
}

Result<Response> createTask(App& app, Request& request) {
  const Actor& agent = actor(request);
  auto input = TRY(decode<CreateInput>(request));
  TRY(requireAgent(agent));
  // Must come before the hash, so that a request without a status and its repetition with
  // `pending` count as the same.
  if (input.status.empty()) input.status = "pending";
  if (!acceptable(input)) return fail(400, "invalid_task", "任务信息不完整或格式错误");
  // Taken over the decoded record and not the body, so different spacing or key order in a retry
  // does no harm.
  const std::string request_hash = hash(json::encode(input));

  auto tx = TRY(begin(app, request.context()));
  if (input.conversation_id.empty()) return fail(400, "conversation_required", "请选择任务所属会话");
  TRY(fileScope(app, tx, input.conversation_id, agent));
  // Comes before the check of the result files, so a retry still gets its task when one of those
  // files is no longer available to the agent. A repetition answers 200, a new task 201.
  const auto stored = TRY(earlierTask(tx, agent, input.client_task_id, request_hash));
  if (stored) return writeJSON(200, *stored);

  TRY(taskFiles(app, tx, agent, input.conversation_id, input.result_file_ids));
  const auto task = TRY(tx.one<Task>(returningTask(R"sql(
      INSERT INTO tasks AS t (id, org_id, agent_id, conversation_id, client_task_id, request_hash,
                              title, status, summary, step, progress, result_file_ids)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12))sql"),
      newID(), agent.user.org_id, agent.user.id, input.conversation_id, input.client_task_id, request_hash, input.title,
      input.status, input.summary, input.step, input.progress, input.result_file_ids));
  announceTask(tx, agent.user.org_id, task);
  TRY(tx.commit());
  return writeJSON(201, task);
}

// Changes only the copy in memory. When it fails the handler returns before the UPDATE, so no part
// of the report is stored.
Result<> applyUpdate(const UpdateInput& input, Task& task) {
  task.status = input.status;
  if (input.summary) task.summary = *input.summary;
  if (input.step) task.step = *input.step;
  if (input.result_file_ids) task.result_file_ids = *input.result_file_ids;
  if (input.progress.empty()) return {};

  const auto progress = json::decode<std::optional<double>>(input.progress.text);
  // There are two levels here: the outer one tells whether the text decoded, the inner one whether
  // it held a number. A null decodes to an empty inner value, passes the range check and clears
  // the progress.
  if (!progress || !validProgress(*progress)) return fail(400, "invalid_progress", "进度须为空或0至100之间的数字");
  task.progress = *progress;
  return {};
}

Result<Response> updateTask(App& app, Request& request) {
  const Actor& agent = actor(request);
  const auto input = TRY(decode<UpdateInput>(request));
  TRY(requireAgent(agent));
  if (!acceptable(input)) return fail(400, "invalid_task", "任务更新信息无效");

  auto tx = TRY(begin(app, request.context()));
  auto task =
      TRY(tx.one<Task>(selectTasks("WHERE t.id = $1 AND t.org_id = $2"), request.path("id"), agent.user.org_id));
  if (task.agent_id != agent.user.id) return fail(403, "forbidden", "仅负责此任务的数字员工可更新状态");
  TRY(fileScope(app, tx, task.conversation_id, agent));
  // Gives a stale client a clear conflict before any further work. The UPDATE below tests the
  // version once more.
  if (task.version != input.expected_version) return fail(409, "version_conflict", "任务已更新，请重新获取后再提交");

  TRY(applyUpdate(input, task));
  // Checks the merged list, so files kept from earlier must still be accessible even when the
  // update does not mention them.
  TRY(taskFiles(app, tx, agent, task.conversation_id, task.result_file_ids));
  // The version in the condition guards against a report that slips in after the check above. If
  // two updates both read version 3, the first makes it 4 and the second no longer matches, so it
  // cannot overwrite the first.
  const auto updated = TRY(tx.one<Task>(returningTask(R"sql(
      UPDATE tasks t
      SET status = $3, summary = $4, step = $5, progress = $6, result_file_ids = $7,
          version = t.version + 1, updated_at = parlivox_now()
      WHERE t.id = $1 AND t.version = $2)sql"),
      task.id, task.version, task.status, task.summary, task.step, task.progress, task.result_file_ids));
  // Takes the transaction, so it has to come before the commit.
  announceTask(tx, agent.user.org_id, updated);
  TRY(tx.commit());
  return writeJSON(200, updated);
}

}  // namespace

void registerTasks(Router& router) {
  router.add("GET /v1/tasks", listTasks, featureFail);
  router.add("POST /v1/tasks", createTask, featureFail);
  router.add("PATCH /v1/tasks/{id}", updateTask, featureFail);
}

}  // namespace parlivox
