/*
 * Answers reads of a file: its record, the bytes of a version and the preview image. Each handler
 * first resolves the file through fileAccess, which decides whether the caller may see it; the
 * content and preview handlers then pick a version with requestedVersion. Expired versions are
 * refused before a blob is opened.
 */
#include "files/download.h"

#include "files/blob_store.h"
#include "files/file.h"
#include "foundation/crypto.h"
#include "http/content.h"
#include "http/media_type.h"
#include "media/analysis.h"

namespace parlivox {
namespace {

// The one that the query names, or else the current one.
Result<FileVersion> requestedVersion(const Querier& db, const Request& request, const File& file) {
  // An empty parameter counts as absent. A version of 0 gets a 400 from parseFileVersion, while a
  // number with no row ends as a no-rows error.
  const std::string& named = request.query("version");
  if (named.empty()) return fileVersion(db, file.id, file.version);
  return fileVersion(db, file.id, TRY(parseFileVersion(named)));
}

// nosniff keeps a browser from treating the bytes as another type than the recorded one, and
// no-store keeps them out of caches.
http::Headers privateContentHeaders(std::string_view mime) {
  http::Headers headers;
  headers.add("Content-Type", mime);
  headers.add("X-Content-Type-Options", "nosniff");
  headers.add("Cache-Control", "private, no-store");
  return headers;
}

Result<Response> filePreview(App& app, Request& request) {
  const auto db = database(app, request);
  const File file = TRY(fileAccess(app, db, request.path("id"), actor(request)));
  const FileVersion version = TRY(requestedVersion(db, request, file));
  // Tested before expiry, so a version without a preview answers as not found rather than as
  // expired.
  if (version.preview_key.empty()) return errNoRows();
  if (version.expired) return fail(410, "file_expired", "文件已超过保存期限，预览已删除");

  auto content = http::openContent(TRY(blobPath(app, version.preview_key)));
  // A preview above the limit gets the same 503 as one that cannot be opened.
  if (!content || std::cmp_greater(content->size, kMaxPreviewBytes)) {
    return fail(503, "file_unavailable", "预览暂时不可用");
  }
  return http::serveContent(request, privateContentHeaders("image/jpeg"), *std::move(content));
}

}  // namespace

Result<Response> fileMetadata(App& app, Request& request) {
  const auto db = database(app, request);
  File file = TRY(fileAccess(app, db, request.path("id"), actor(request)));
  // Folders are left out because fileVersion fails where there is no version row.
  if (!file.is_folder && isTokyoBlob(TRY(fileVersion(db, file.id, file.version)).storage_key)) {
    file.storage_location = kRemoteStorageLocation;
  }
  return writeJSON(200, file);
}

Result<Response> downloadFile(App& app, Request& request) {
  const auto db = database(app, request);
  const File file = TRY(fileAccess(app, db, request.path("id"), actor(request)));
  if (file.is_folder) return fail(400, "folder", "文件夹不能直接下载");
  const FileVersion version = TRY(requestedVersion(db, request, file));
  if (version.expired) return fail(410, "file_expired", "文件已超过保存期限，内容已删除");
  // The local store has no file for such a key, so this must come before the blob is opened.
  if (isTokyoBlob(version.storage_key)) {
    return fail(409, "attachment_session_required", "请使用支持会话附件的客户端打开东京原件");
  }

  const std::string path = TRY(blobPath(app, version.storage_key));
  http::Content content = TRY_OR(http::openContent(path), fail(503, "file_unavailable", "文件暂时不可用"));
  http::Headers headers = privateContentHeaders(version.mime);
  headers.add("Content-Disposition", http::attachmentDisposition(file.name));
  // Lower-casing serves the test alone: a digest in capitals passes and is sent as stored. A
  // missing or malformed one only costs the ETag, not the download.
  if (isLowerHex(toLower(version.content_sha256), kDigestLength)) {
    headers.add("ETag", concat("\"", version.content_sha256, "\""));
  }
  return http::serveContent(request, std::move(headers), std::move(content));
}

void registerFileReads(Router& router) {
  router.add("GET /v1/files/{id}", fileMetadata, featureFail);
  router.add("GET /v1/files/{id}/content", downloadFile, featureFail);
  router.add("GET /v1/files/{id}/preview", filePreview, featureFail);
}

}  // namespace parlivox
