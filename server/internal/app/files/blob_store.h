// The blob store: one flat directory of immutable files that hold contents, previews and avatars.
//
// A blob is written before the transaction that names it commits, so a committed row never names a missing blob.
// Several versions may share one blob, and deleting a file leaves its blobs. A blob that the file system has no room
// for, on any step of its writing, is refused with 507 `storage_full`, and the log is told once while the store stays
// full.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/app.h"
#include "foundation/descriptor.h"

namespace parlivox {

// Where the remote attachment service holds a blob, as clients are told and as its storage key begins.
inline constexpr std::string_view kRemoteStorageLocation = "tokyo";
inline constexpr std::string_view kRemoteKeyPrefix = "tokyo_";

// Whether the key names a blob of the remote attachment service, whose bytes are never in the store.
bool isTokyoBlob(std::string_view storage_key);

// The absolute path of a blob. A key that could name anything outside the store is a fault.
Result<std::string> blobPath(const App& app, std::string_view key);

// A file that is not there counts as removed.
Result<> removeIfPresent(const std::string& path);

// A blob in the making. It is removed again unless it reaches `commitKeeping`.
class NewBlob {
 public:
  // Never touches a blob that exists.
  static Result<NewBlob> create(App& app, std::string key);

  NewBlob(NewBlob&& other) noexcept;
  ~NewBlob();

  const std::string& key() const { return key_; }
  const std::string& path() const { return path_; }

  Result<> write(std::string_view bytes);

  // Flushes the content and its name to the disk, and closes the blob.
  Result<> finish();

 private:
  friend Result<> commitKeeping(Transaction& tx, std::span<NewBlob> blobs);

  NewBlob(Condition& store_full, std::string key, std::string path, Descriptor file);

  Result<> flush();

  Condition* store_full_;
  std::string key_;
  std::string path_;
  Descriptor file_;
  bool kept_ = false;
};

// Commits the transaction that names these blobs. They stay even if the commit itself fails, because it may have taken
// effect all the same.
Result<> commitKeeping(Transaction& tx, std::span<NewBlob> blobs);

// A finished blob that holds these bytes.
Result<NewBlob> writePrivateMediaBlob(App& app, std::string key, std::string_view bytes);

// The key and the path of an avatar's blob.
std::string avatarBlobKey(std::string_view avatar_id);
Result<std::string> avatarBlobPath(const App& app, std::string_view avatar_id);

// Removes an avatar's blob, if it can, under the storage quota lock. Call it after the commit, never inside a
// transaction. An empty identifier does nothing.
void removeAvatarBlob(App& app, std::string_view avatar_id);

// As `removeAvatarBlob`, for a caller that holds the lock.
void removeAvatarBlobUnlocked(const App& app, std::string_view avatar_id);

}  // namespace parlivox
