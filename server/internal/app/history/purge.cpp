#include "history/purge.h"

#include "core/transaction.h"
#include "files/blob_store.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr int64_t kBatchSize = 200;

// A message `m` may go early once every recipient has a device, and each of those has acknowledged it and, if it is a
// person's, keeps history under a login that is still valid. Without any event the test is NULL, so it stays.
constexpr std::string_view kPurgeable = R"sql(
    SELECT m.id FROM messages m
    WHERE m.delivery_expires_at IS NOT NULL AND m.body_purged_at IS NULL
      AND (m.delivery_expires_at <= parlivox_now() OR (
        SELECT bool_and(COALESCE(d.ack_cursor >= e.id, false) AND (u.kind <> 'human' OR (d.history_version >= 1 AND (
                 SELECT count(*) > 0 FROM sessions s
                 WHERE s.id = d.history_session_id AND s.user_id = d.user_id AND s.device_id = d.device_id
                   AND s.expires_at > parlivox_now()))))
        FROM events e
        JOIN users u ON u.id = e.user_id
        LEFT JOIN devices d ON d.user_id = e.user_id
        WHERE e.conversation_id = m.conversation_id AND e.type = 'message.created' AND e.data->>'id' = m.id)))sql";

// The `message.created` events `e` of the messages whose ids are $1.
constexpr std::string_view kEventsOfMessages =
    "m.id = ANY ($1) AND e.conversation_id = m.conversation_id AND e.type = 'message.created' AND e.data->>'id' = m.id";

void stripMessages(Transaction& tx, const std::vector<std::string>& ids) {
  tx.defer(concat("DELETE FROM push_delivery p USING messages m, events e WHERE p.event_id = e.id AND ",
               kEventsOfMessages),
      ids);
  tx.defer(concat(R"sql(
      UPDATE events e
      SET body_purged_at = parlivox_now(),
          data = jsonb_build_object('id', e.data->'id', 'conversation_id', e.data->'conversation_id',
                                    'seq', e.data->'seq', 'sender_id', e.data->'sender_id')
      FROM messages m
      WHERE e.delivery_expires_at IS NOT NULL AND )sql",
               kEventsOfMessages),
      ids);
  tx.defer("UPDATE messages SET body = '{}', body_purged_at = parlivox_now() WHERE id = ANY ($1)", ids);
}

struct DueVersion {
  std::string file_id;
  int64_t version = 0;
  std::string storage_key;
  std::string preview_key;
};
BOOST_DESCRIBE_STRUCT(DueVersion, (), (file_id, version, storage_key, preview_key))

Result<std::vector<DueVersion>> dueVersions(const Querier& db) {
  return db.all<DueVersion>(R"sql(
      SELECT file_id, version, storage_key, preview_key FROM file_versions
      WHERE delivery_expires_at <= parlivox_now() AND expired_at IS NULL
      ORDER BY delivery_expires_at
      LIMIT $1)sql",
      kBatchSize);
}

// Unlike in retention, a sharer that is past its own deadline keeps nothing alive. Neither, then, does the due version.
Result<> removeUnlessShared(const App& app, const Querier& tx, std::string_view column, const std::string& key) {
  const bool shared = TRY(tx.exists(concat("SELECT FROM file_versions WHERE ", column, R"sql( = $1
      AND expired_at IS NULL AND (delivery_expires_at IS NULL OR delivery_expires_at > parlivox_now())
      LIMIT 1)sql"),
      key));
  if (shared) return {};
  return removeIfPresent(TRY(blobPath(app, key)));
}

}  // namespace

// The search covers every message that is still held back, so it runs outside the lock. Only its finds are judged
// again inside.
Result<int64_t> purgeTerminalHistory(App& app, const Context& context) {
  const auto found = TRY(app.db.querier(context).all<std::string>(
      concat(kPurgeable, " ORDER BY m.delivery_expires_at LIMIT $1"), kBatchSize));
  if (found.empty()) return 0;

  auto tx = TRY(begin(app, context));
  const auto ids = TRY(tx.all<std::string>(concat(kPurgeable, " AND m.id = ANY ($1) FOR UPDATE OF m"), found));
  stripMessages(tx, ids);
  TRY(tx.commit());
  return std::ssize(ids);
}

// Blobs go before the commit. If it fails they count as removed the next time, and no reader serves them meanwhile.
// The transaction is its own, so that the sharers it sees are not another writer's uncommitted changes.
Result<> purgeTerminalFiles(App& app, const Context& context) {
  if (TRY(dueVersions(app.db.querier(context))).empty()) return {};

  auto tx = TRY(beginAlone(app, context));
  for (const DueVersion& due : TRY(dueVersions(tx))) {
    TRY(removeUnlessShared(app, tx, "storage_key", due.storage_key));
    if (!due.preview_key.empty()) TRY(removeUnlessShared(app, tx, "preview_key", due.preview_key));
    tx.defer("UPDATE file_versions SET expired_at = parlivox_now() WHERE file_id = $1 AND version = $2", due.file_id,
        due.version);
  }
  return tx.commit();
}

}  // namespace parlivox
