#include "files/retention.h"

#include "core/transaction.h"
#include "files/blob_store.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr auto kRunInterval = 1h;
constexpr int64_t kVersionsPerRun = 200;
constexpr auto kCompletionTimeout = 5s;

// As good as for ever, while the database can still subtract it from the present.
constexpr Duration kLongestRetention = std::chrono::years(1000);

struct Candidate {
  std::string file_id;
  int64_t version = 0;
  std::string storage_key;
  std::string preview_key;
};
BOOST_DESCRIBE_STRUCT(Candidate, (), (file_id, version, storage_key, preview_key))

struct Counts {
  int64_t examined = 0;
  int64_t expired = 0;
  int64_t failed = 0;
};

// Versions with a delivery deadline are the history purge's. A message that names no version cites them all. The
// version is compared as text, since other kinds of message may hold anything under that key.
Result<std::vector<Candidate>> oldestCitedVersions(const Querier& db, Duration retention) {
  const auto age = std::chrono::floor<std::chrono::seconds>(std::min(retention, kLongestRetention));
  return db.all<Candidate>(R"sql(
      SELECT v.file_id, v.version, v.storage_key, v.preview_key
      FROM file_versions v
      WHERE v.expired_at IS NULL AND v.delivery_expires_at IS NULL
        AND v.created_at < parlivox_now() - make_interval(secs => $1)
        AND (EXISTS (SELECT FROM messages m
                     WHERE m.kind IN ('image', 'video', 'file', 'voice') AND m.body ->> 'file_id' = v.file_id
                       AND COALESCE(m.body ->> 'file_version', '') IN ('', v.version::text))
             OR EXISTS (SELECT FROM merged_forward_attachments a WHERE a.file_id = v.file_id AND a.version = v.version))
      ORDER BY v.created_at
      LIMIT $2)sql",
      age.count(), kVersionsPerRun);
}

// Removes the blob unless another live version has the same key in `column`. False when it should go but would not.
Result<bool> releaseBlob(const App& app, const Querier& tx, const Candidate& candidate, std::string_view column,
    const std::string& key) {
  const bool shared = TRY(tx.exists(concat("SELECT FROM file_versions WHERE ", column,
                                        " = $1 AND expired_at IS NULL AND (file_id, version) <> ($2, $3) LIMIT 1"),
      key, candidate.file_id, candidate.version));
  if (shared) return true;
  const auto path = blobPath(app, key);
  return path && removeIfPresent(*path);
}

// Under the global lock, or a copy made between the sharing test and the mark would name a removed blob. In a
// transaction of its own: a writer before it in a shared one could have deleted the other version that the blob still
// serves, and a failed commit would bring that version back without its blob.
Result<> expireVersion(App& app, const Context& context, const Candidate& candidate, Counts& counts) {
  auto tx = TRY(beginAlone(app, context));
  const bool content_released = TRY(releaseBlob(app, tx, candidate, "storage_key", candidate.storage_key));
  const bool preview_released =
      candidate.preview_key.empty() || TRY(releaseBlob(app, tx, candidate, "preview_key", candidate.preview_key));
  if (!content_released || !preview_released) {
    ++counts.failed;
    return {};
  }
  const int64_t marked = TRY(tx.exec(R"sql(
      UPDATE file_versions SET expired_at = parlivox_now()
      WHERE file_id = $1 AND version = $2 AND expired_at IS NULL)sql",
      candidate.file_id, candidate.version));
  TRY(tx.commit());
  counts.expired += marked;
  return {};
}

Result<> expireOldVersions(App& app, const Context& context, Counts& counts) {
  const auto candidates = TRY(oldestCitedVersions(app.db.querier(context), app.config.file_retention));
  for (const Candidate& candidate : candidates) {
    TRY(context.check());
    ++counts.examined;
    TRY(expireVersion(app, context, candidate, counts));
  }
  return {};
}

Result<> retentionOnce(App& app, const Context& context) {
  if (app.config.file_retention <= Duration::zero()) return {};
  const std::string run_id = newID();
  TRY(app.db.querier(context).exec("INSERT INTO media_retention_runs (id) VALUES ($1)", run_id));

  Counts counts;
  Result<> outcome = expireOldVersions(app, context, counts);

  // A run that a shutdown cuts short still records its end.
  const auto db = app.db.querier(context.detached().withTimeout(kCompletionTimeout));
  std::ignore = db.exec(R"sql(
      UPDATE media_retention_runs
      SET finished_at = parlivox_now(), examined = $2, expired = $3, failed = $4, error_code = $5
      WHERE id = $1)sql",
      run_id, counts.examined, counts.expired, counts.failed, outcome ? "" : "database_unavailable");
  return outcome;
}

}  // namespace

void RetentionSweep::operator()(App& app, const Context& context) {
  const auto now = Context::Clock::now();
  if (last_run_ && now - *last_run_ < kRunInterval) return;
  last_run_ = now;  // a run that fails waits its hour too
  app.reporter.report(context, "media retention run failed",
      retentionOnce(app, context.with(pg::Patience{App::kSweepRoundTrip})));
}

}  // namespace parlivox
