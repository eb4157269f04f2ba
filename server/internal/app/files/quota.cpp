/*
 * Works out how many bytes a request may still store, under an advisory lock in the database. The
 * limit is reduced first by the live remote blobs and then by the local directory, and the lock
 * leaves with the result so that the figure holds while the caller spends it. Without a limit no
 * lock is taken and the remainder keeps its maximum.
 */
#include "files/quota.h"

#include <filesystem>

namespace parlivox {
namespace {

namespace fs = std::filesystem;

constexpr auto kLockPollInterval = 50ms;

Failure unreadableStore(const std::error_code& error) {
  return fault("UnreadableBlobStore", error.message());
}

// The size of all regular files in the store.
Result<int64_t> localUsage(const App& app) {
  std::error_code error;
  fs::directory_iterator entry(app.config.file_root, error);
  // A store directory that does not exist yet counts as empty.
  if (error == std::errc::no_such_file_or_directory) return 0;

  int64_t total = 0;
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const bool regular = !entry->is_symlink(error) && entry->is_regular_file(error);
    if (regular) total += static_cast<int64_t>(entry->file_size(error));
    // Leaves before the loop's `increment`, which would overwrite the error.
    if (error) break;
  }
  if (error) return unreadableStore(error);
  return total;
}

// A remote blob counts once, however many copies share it.
Result<int64_t> remoteUsage(const Querier& db) {
  // Two live rows of 500 bytes under one key add 500, not 1000. The backslash makes the underscore
  // literal in LIKE.
  return db.one<int64_t>(R"sql(
      SELECT sum(size)::bigint
      FROM (SELECT max(size) AS size FROM file_versions
            WHERE storage_key LIKE 'tokyo\_%' AND expired_at IS NULL
            GROUP BY storage_key) blobs)sql");
}

}  // namespace

// A blocking wait would hold a connection, and a few waiters behind a slow upload would drain the pool.
Result<QuotaLock> lockStorageQuota(App& app, const Context& context) {
  if (app.config.file_storage_limit_bytes <= 0) return QuotaLock();
  for (;;) {
    Transaction holder = TRY(app.db.begin(context));
    const bool granted =
        TRY(holder.one<bool>("SELECT pg_try_advisory_xact_lock(hashtext('parlivox-file-storage-quota'))"));
    if (granted) return QuotaLock(std::move(holder));
    // Ends the transaction before the sleep, so that no connection is held while waiting.
    TRY(holder.rollback());
    TRY(context.sleep(kLockPollInterval));
  }
}

Result<StorageCapacity> fileUploadCapacity(App& app, const Context& context) {
  StorageCapacity capacity{.lock = TRY(lockStorageQuota(app, context))};
  if (!capacity.lock) return capacity;

  capacity.remaining = app.config.file_storage_limit_bytes - TRY(remoteUsage(*capacity.lock));
  if (capacity.remaining <= 0) return fail(507, "storage_quota_exceeded", "文件存储空间不足");
  capacity.remaining -= TRY(localUsage(app));
  if (capacity.remaining <= 0) return quotaExceeded();
  return capacity;
}

Failure quotaExceeded() {
  return fail(507, "storage_quota_exceeded", "文件存储空间不足，请联系管理员清理");
}

}  // namespace parlivox
