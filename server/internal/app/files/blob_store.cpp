#include "files/blob_store.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/quota.h"
#include "foundation/crypto.h"
#include "foundation/directory.h"
#include "foundation/file_io.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr auto kAvatarRemovalPatience = 5s;

bool validBlobKey(std::string_view key) {
  return !key.empty() && key != "." && !key.contains("..") && !hasNUL(key) &&
         key.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

bool isTokyoBlob(std::string_view storage_key) {
  return storage_key.starts_with(kRemoteKeyPrefix) &&
         isLowerHex(storage_key.substr(kRemoteKeyPrefix.size()), kIDLength);
}

Result<std::string> blobPath(const App& app, std::string_view key) {
  if (!validBlobKey(key)) return fault("InvalidBlobKey", "invalid blob key");
  std::error_code error;
  const std::filesystem::path store = std::filesystem::absolute(app.config.file_root, error);
  if (error) return fault("InvalidBlobPath", "invalid blob path");
  return (store / key).string();
}

Result<> removeIfPresent(const std::string& path) {
  if (path.empty()) return fault("InvalidBlobKey", "invalid storage key");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemFault("unlink");
  return {};
}

Result<NewBlob> NewBlob::create(const App& app, std::string key) {
  TRY(makePrivateDirectory(app.config.file_root));
  std::string path = TRY(blobPath(app, key));
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file) return systemFault("create blob");
  return NewBlob(std::move(key), std::move(path), std::move(file));
}

NewBlob::NewBlob(std::string key, std::string path, Descriptor file)
    : key_(std::move(key)), path_(std::move(path)), file_(std::move(file)) {}

NewBlob::NewBlob(NewBlob&& other) noexcept
    : key_(std::move(other.key_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

NewBlob::~NewBlob() {
  if (!kept_) ::unlink(path_.c_str());
}

Result<> NewBlob::write(std::string_view bytes) {
  return writeAll(file_, bytes);
}

Result<> NewBlob::finish() {
  if (::fsync(file_.get()) != 0) return systemFault("flush blob");
  if (::close(file_.release()) != 0) return systemFault("close blob");

  const Descriptor store = TRY(openForReading(std::filesystem::path(path_).parent_path()));
  // EINVAL is a file system that has no way to flush a directory.
  if (::fsync(store.get()) != 0 && errno != EINVAL) return systemFault("flush blob store");
  return {};
}

Result<> commitKeeping(Transaction& tx, std::span<NewBlob> blobs) {
  TRY(tx.pipeline({}));  // a deferred write that fails must still cost the blobs
  for (NewBlob& blob : blobs) blob.kept_ = true;
  return tx.commit();
}

Result<NewBlob> writePrivateMediaBlob(const App& app, std::string key, std::string_view bytes) {
  NewBlob blob = TRY(NewBlob::create(app, std::move(key)));
  TRY(blob.write(bytes));
  TRY(blob.finish());
  return blob;
}

std::string avatarBlobKey(std::string_view avatar_id) {
  return concat("avatar_", avatar_id);
}

Result<std::string> avatarBlobPath(const App& app, std::string_view avatar_id) {
  if (!isLowerHex(avatar_id, kIDLength)) return fault("InvalidBlobKey", "invalid stored avatar key");
  return blobPath(app, avatarBlobKey(avatar_id));
}

// Without the lock, the blob could vanish from under an upload that is adding up the store.
void removeAvatarBlob(App& app, std::string_view avatar_id) {
  if (avatar_id.empty()) return;
  const auto lock = lockStorageQuota(app, Context().withTimeout(kAvatarRemovalPatience));
  if (lock) removeAvatarBlobUnlocked(app, avatar_id);
}

void removeAvatarBlobUnlocked(const App& app, std::string_view avatar_id) {
  if (const auto path = avatarBlobPath(app, avatar_id)) std::ignore = removeIfPresent(*path);
}

}  // namespace parlivox
