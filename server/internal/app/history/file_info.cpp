/*
 * Describes one version of a file, as original or preview, to a caller who passes the file access
 * check. historyFile parses the query and hands over to historyFileMetadata, which takes size and
 * digest from the version's row if a digest is recorded there. Otherwise it reads the blob, writes
 * the digest back to the row and returns it, so later requests are spared the reading.
 */
#include "history/file_info.h"

#include <fcntl.h>

#include "files/blob_store.h"
#include "files/file.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

constexpr size_t kReadBytes = 64 << 10;

// Sets the size and the digest from the blob itself.
Result<> measureBlob(const App& app, std::string_view key, HistoryFileInfo& info) {
  const std::string path = TRY(blobPath(app, key));
  const Descriptor blob(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!blob) return systemFault("open blob");

  Hasher hasher;
  std::string buffer(kReadBytes, '\0');
  // The size is counted anew, so that it and the digest describe the same bytes.
  info.size = 0;
  // Zero means end of file and ends the loop. A negative count is also true, so a failed read is
  // caught inside.
  while (const ssize_t count = ::read(blob.get(), buffer.data(), buffer.size())) {
    if (count < 0) return systemFault("read blob");
    hasher.add({buffer.data(), static_cast<size_t>(count)});
    info.size += count;
  }
  info.sha256 = hasher.finish();
  return {};
}

// Two requests may do this at once; they write the same values.
Result<int64_t> keepDigest(const Querier& db, const HistoryFileInfo& info) {
  if (info.variant == "preview") {
    return db.exec(
        "UPDATE file_versions SET preview_sha256 = $3, preview_size = $4 WHERE file_id = $1 AND version = $2",
        info.file_id, info.version, info.sha256, info.size);
  }
  return db.exec("UPDATE file_versions SET content_sha256 = $3 WHERE file_id = $1 AND version = $2", info.file_id,
      info.version, info.sha256);
}

}  // namespace

Result<HistoryFileInfo> historyFileMetadata(const App& app, const Querier& db, std::string_view file_id,
    int64_t version, std::string_view variant, const Actor& caller) {
  const File file = TRY(fileAccess(app, db, file_id, caller));
  if (!oneOf(variant, {"original", "preview"})) return fault("InvalidVariant", "invalid variant");
  // From here on the version is a real one: asked for 0 of a file at version 3, the answer says 3.
  if (version < 1) version = file.version;
  const FileVersion stored = TRY(fileVersion(db, file.id, version));

  const bool preview = variant == "preview";
  const std::string& key = preview ? stored.preview_key : stored.storage_key;
  HistoryFileInfo info{
      .conversation_id = file.conversation_id,
      .file_id = file.id,
      .version = version,
      .variant = std::string(variant),
      .size = preview ? stored.preview_size : stored.size,
      .sha256 = preview ? stored.preview_sha256 : stored.content_sha256,
      .expired = stored.expired,
  };
  if (isTokyoBlob(key)) info.storage_location = kRemoteStorageLocation;
  // This comes before the expiry check, so an expired version whose digest is on record still gets
  // an answer. The 404 is for those that would have to be measured.
  if (!info.sha256.empty()) return info;

  if (info.expired || key.empty()) return fail(404, "file_not_available", "此文件没有可同步的原件或缩略图");
  TRY(measureBlob(app, key, info));
  TRY(keepDigest(db, info));
  return info;
}

Result<Response> historyFile(App& app, Request& request) {
  const int64_t version = TRY(parseFileVersion(request.query("version")));
  // An empty variant becomes "original" here; historyFileMetadata itself refuses one.
  const std::string_view variant = request.query("variant");
  const HistoryFileInfo info = TRY(historyFileMetadata(app, database(app, request), request.path("id"), version,
      variant.empty() ? "original" : variant, actor(request)));
  return writeJSON(200, info);
}

}  // namespace parlivox
