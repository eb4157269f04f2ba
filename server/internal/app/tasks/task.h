// The work that an agent reports in a conversation, as clients see it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "foundation/record.h"

namespace parlivox {

struct Task {
  std::string id;
  std::string agent_id;
  std::string conversation_id;
  std::string title;
  std::string status;
  std::string summary;
  std::string step;
  OmitNull<double> progress;  // per cent
  int version = 0;            // grows by one with every change
  std::vector<std::string> result_file_ids;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Task, (),
    (id, agent_id, conversation_id, title, status, summary, step, progress, version, result_file_ids, updated_at))

// Statements that give `Task` rows. The table is called `t`.
//   selectTasks("WHERE t.agent_id = $1")
//   returningTask("UPDATE tasks t SET status = 'cancelled' WHERE t.id = $1")
std::string selectTasks(std::string_view rest);
std::string returningTask(std::string_view statement);

// Emits `task.updated` to the members of the task's conversation. `org_id` is the agent's organisation.
void announceTask(Transaction& tx, std::string_view org_id, const Task& task);

}  // namespace parlivox
