#include "core/emit.h"

#include "foundation/text.h"

namespace parlivox {
namespace {

// `candidates` selects user ids and the position of each in the order of writing. The data is read once, not for each
// recipient.
std::string fanOut(std::string_view candidates, std::string_view completion) {
  const bool completed = !completion.empty();
  return concat(R"sql(
      INSERT INTO events (org_id, user_id, conversation_id, type, data)
      SELECT u.org_id, u.id, NULLIF($2::text, ''), $3::text, )sql",
      completed ? "payload.data" : "(SELECT $4::jsonb)", R"sql(
      FROM )sql",
      completed ? concat("(SELECT $4::jsonb || ", completion, ") AS payload (data), ") : "", "(", candidates,
      R"sql() AS candidate (id, position)
      JOIN users u ON u.id = candidate.id
      WHERE )sql",
      completed ? "payload.data IS NOT NULL AND " : "", R"sql(u.deleted_at IS NULL
        AND (u.org_id = $1 OR EXISTS (
          SELECT FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id
          WHERE c.id = $2 AND m.user_id = u.id AND u.id IN (c.management_manager_id, c.management_employee_id)))
      ORDER BY candidate.position)sql");
}

}  // namespace

void detail::emitEncoded(Transaction& tx, std::string_view org_id, std::string_view conversation_id,
    std::string_view type, std::string_view data, const Recipients* recipients, std::string_view completion) {
  if (recipients == nullptr) {
    const std::string_view everyone =
        conversation_id.empty() ? "SELECT id, id FROM users WHERE org_id = $1"
                                : "SELECT user_id, user_id FROM conversation_members WHERE conversation_id = $2";
    tx.defer(fanOut(everyone, completion), org_id, conversation_id, type, data);
  } else if (!recipients->empty()) {
    tx.defer(fanOut("SELECT * FROM unnest($5::text[]) WITH ORDINALITY", completion), org_id, conversation_id, type,
        data, *recipients);
  }
}

}  // namespace parlivox
