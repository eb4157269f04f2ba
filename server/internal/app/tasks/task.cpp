/*
 * Builds the SQL that reads or returns whole task rows, and emits a changed task to its
 * conversation through the caller's transaction.
 */
#include "tasks/task.h"

#include "core/emit.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// Both kinds of statement share this list, so they cannot drift apart.
constexpr std::string_view kTaskColumns = R"sql(
    t.id, t.agent_id, t.conversation_id, t.title, t.status, t.summary, t.step, t.progress, t.version,
    t.result_file_ids, t.updated_at)sql";

}  // namespace

std::string selectTasks(std::string_view rest) {
  return concat("SELECT ", kTaskColumns, " FROM tasks t ", rest);
}

std::string returningTask(std::string_view statement) {
  return concat(statement, " RETURNING ", kTaskColumns);
}

void announceTask(Transaction& tx, std::string_view org_id, const Task& task) {
  emit(tx, org_id, task.conversation_id, "task.updated", task);
}

}  // namespace parlivox
