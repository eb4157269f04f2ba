// The optional storage quota, and the lock that lets one request at a time, in any process, spend from it.
//
// The lock comes before the global one: take it before `begin`, never inside a transaction.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "core/app.h"

namespace parlivox {

// Held until it is destroyed. Empty when no quota is set.
using QuotaLock = std::optional<Transaction>;

// Waits for as long as the context lasts.
Result<QuotaLock> lockStorageQuota(App& app, const Context& context);

// What a request may add to the store, valid for as long as this value lives. Declare it before any `NewBlob`, so that
// blobs which are given up go before the lock does.
struct StorageCapacity {
  QuotaLock lock;
  int64_t remaining = std::numeric_limits<int64_t>::max();  // at least 1
};

// Refuses with 507 when nothing remains. Everything in the store counts, and so do the live remote blobs.
Result<StorageCapacity> fileUploadCapacity(App& app, const Context& context);

// 507 `storage_quota_exceeded`, for something that does not fit in what remains of the quota.
Failure quotaExceeded();

}  // namespace parlivox
