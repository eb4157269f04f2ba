/*
 * Creates, commits and removes the files that hold stored bytes. A NewBlob goes through create,
 * write and finish and then commitKeeping, and its destructor unlinks the file if it never gets
 * that far. Paths come from blobPath, which accepts a key only as a single plain file name. Errors
 * for lack of space pass through Unwritable, which shares the app's blob_store_full condition with
 * NewBlob::finish, where a successful flush ends it.
 */
#include "files/blob_store.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/quota.h"
#include "foundation/crypto.h"
#include "foundation/directory.h"
#include "foundation/file_io.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr auto kAvatarRemovalPatience = 5s;

// A key is joined to the store's directory, so it must not lead elsewhere: avatar_ab passes, while
// a/b, a..b and a lone dot do not. A NUL is refused because the C calls would cut the path short
// there.
bool validBlobKey(std::string_view key) {
  return !key.empty() && key != "." && !key.contains("..") && !hasNUL(key) &&
         key.find_first_of("/\\:") == std::string_view::npos;
}

// A file system that is full is the operator's to fix, and no fault of ours: the client is asked to come back later,
// and the log is told once for as long as it stays full.
struct Unwritable {
  Error operator()(const Error& error) const {
    if (!error.noSpace()) return error;
    if (full.met()) logWarn("file storage full", {{"setting", "FILE_ROOT"}, {"error", error.message}});
    return featureFailure(507, "storage_full", "文件存储空间已满，请稍后重试");
  }

  Condition& full;
};

Result<Descriptor> createBlobFile(const App& app, const std::string& path) {
  TRY(makePrivateDirectory(app.config.file_root));
  // O_EXCL makes the call fail if the name is taken, so an existing blob is never overwritten. The
  // mode gives access to the owner alone.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file) return systemFault("create blob");
  return file;
}

}  // namespace

// The prefix is not enough: an identifier in lower-case hex must follow it, so a key that merely
// begins alike is not taken for a remote one.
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

// An empty path is a fault of its own, because unlink would report ENOENT for it and it would
// count as removed.
Result<> removeIfPresent(const std::string& path) {
  if (path.empty()) return fault("InvalidBlobKey", "invalid storage key");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemFault("unlink");
  return {};
}

Result<NewBlob> NewBlob::create(App& app, std::string key) {
  std::string path = TRY(blobPath(app, key));
  Descriptor file = TRY_VIA(Unwritable{app.blob_store_full}, createBlobFile(app, path));
  return NewBlob(app.blob_store_full, std::move(key), std::move(path), std::move(file));
}

NewBlob::NewBlob(Condition& store_full, std::string key, std::string path, Descriptor file)
    : store_full_(&store_full), key_(std::move(key)), path_(std::move(path)), file_(std::move(file)) {}

// The source is marked as kept, so its destructor leaves the file alone and one object remains in
// charge of removing it.
NewBlob::NewBlob(NewBlob&& other) noexcept
    : store_full_(other.store_full_),
      key_(std::move(other.key_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

NewBlob::~NewBlob() {
  if (!kept_) ::unlink(path_.c_str());
}

Result<> NewBlob::write(std::string_view bytes) {
  TRY_VIA(Unwritable{*store_full_}, writeAll(file_, bytes));
  return {};
}

Result<> NewBlob::finish() {
  TRY_VIA(Unwritable{*store_full_}, flush());
  // Reached only after a full flush, since a lack of space may not show before fsync or close.
  store_full_->ended();
  return {};
}

Result<> NewBlob::flush() {
  if (::fsync(file_.get()) != 0) return systemFault("flush blob");
  // release gives up the descriptor first, so the destructor cannot close it a second time, even
  // if this call fails.
  if (::close(file_.release()) != 0) return systemFault("close blob");

  // The file's name lives in its directory. Without this second flush, a crash could lose the name
  // of a blob whose row was committed.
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

// If write or finish fails, the blob goes out of scope here and its partial file is unlinked.
Result<NewBlob> writePrivateMediaBlob(App& app, std::string key, std::string_view bytes) {
  NewBlob blob = TRY(NewBlob::create(app, std::move(key)));
  TRY(blob.write(bytes));
  TRY(blob.finish());
  return blob;
}

std::string avatarBlobKey(std::string_view avatar_id) {
  return concat("avatar_", avatar_id);
}

// Stricter than blobPath: the identifier must be lower-case hex of the full length, which also
// turns away an empty one.
Result<std::string> avatarBlobPath(const App& app, std::string_view avatar_id) {
  if (!isLowerHex(avatar_id, kIDLength)) return fault("InvalidBlobKey", "invalid stored avatar key");
  return blobPath(app, avatarBlobKey(avatar_id));
}

// Without the lock, the blob could vanish from under an upload that is adding up the store.
void removeAvatarBlob(App& app, std::string_view avatar_id) {
  if (avatar_id.empty()) return;
  // A fresh context, not the request's, bounds the wait to five seconds. If the lock is not had by
  // then, the blob stays on the disk.
  const auto lock = lockStorageQuota(app, Context().withTimeout(kAvatarRemovalPatience));
  if (lock) removeAvatarBlobUnlocked(app, avatar_id);
}

// A bad identifier or a failed unlink is dropped, because the rows have already changed and the
// caller has nothing to undo.
void removeAvatarBlobUnlocked(const App& app, std::string_view avatar_id) {
  if (const auto path = avatarBlobPath(app, avatar_id)) std::ignore = removeIfPresent(*path);
}

}  // namespace parlivox
