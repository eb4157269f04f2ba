/*
 * Takes in uploads, as new files or as new versions of existing ones, and answers what became of
 * an earlier request. An upload passes through quota, form, early access check, disk and media
 * analysis before its transaction opens. The transaction then repeats the access checks, looks for
 * a receipt of the same request, writes the rows and commits together with the blobs. Until that
 * commit the content belongs to `StoredContent`, so a failure on the way gives it up. The quota
 * lock is held throughout, so the remaining size stays true.
 */
#include "files/upload.h"

#include <limits>

#include "core/transaction.h"
#include "files/blob_store.h"
#include "files/quota.h"
#include "files/receipt.h"
#include "foundation/crypto.h"
#include "http/form.h"
#include "media/analysis.h"
#include "media/sniff.h"

namespace parlivox {
namespace {

constexpr int64_t kFramingBytes = 1 << 20;  // what a body may hold besides the file
constexpr int64_t kMaxMediaBytes = 100 << 20;
constexpr size_t kMaxRequestIDBytes = 150;
constexpr size_t kConcurrentAnalyses = 1;
constexpr size_t kCopyBytes = 256 << 10;

// The largest file that may be uploaded just now.
struct SizeLimit {
  // With a configured maximum of 100 MiB and 40 MiB left, `bytes` is 40 MiB and the refusal is the
  // quota's 507. If both are equal, the configured maximum counts as the cause, and the refusal is
  // 413.
  SizeLimit(const Config& config, const StorageCapacity& capacity)
      : bytes(std::min(config.max_upload_bytes, capacity.remaining)), set_by_quota(bytes < config.max_upload_bytes) {}

  int64_t bodyBytes() const {
    // Lowers the limit before adding the framing, so that a limit near the int64 maximum cannot
    // overflow.
    return std::min(bytes, std::numeric_limits<int64_t>::max() - kFramingBytes) + kFramingBytes;
  }

  Failure exceeded() const {
    return set_by_quota ? quotaExceeded() : fail(413, "upload_too_large", "文件超过大小限制");
  }

  // Must be declared before `set_by_quota`, whose initializer reads it: members are initialized in
  // the order of declaration.
  int64_t bytes;
  bool set_by_quota;
};

struct Upload {
  FilePlace place;
  std::string file_id;     // the file that gets a new version, or empty for a new file
  std::string media_kind;  // empty for a plain file
  std::string request_id;
  http::FormFile file;

  // The request digest covers neither the parent nor the target file, so both must be empty, or
  // requests that differ in them would look the same.
  bool mayBeRepeated() const {
    return clean(request_id, kMaxRequestIDBytes) && media_kind == "image" && !place.conversation_id.empty() &&
           place.parent_id.empty() && file_id.empty();
  }
};

// Content that is on the disk, but that no row names yet.
struct StoredContent {
  // The preview fields stay empty for a plain file.
  FileVersion version;
  std::vector<NewBlob> blobs;  // the content, then any preview
};

Result<Upload> receiveUpload(const Request& request, const SizeLimit& limit) {
  http::Form form = TRY_OR(http::readForm(request, "file", limit.bodyBytes()), limit.exceeded());
  const auto value = [&](std::string_view name) { return http::formValue(request, form, name); };
  Upload upload{
      .place = {.conversation_id = value("conversation_id"), .parent_id = value("parent_id")},
      .file_id = value("file_id"),
      .media_kind = value("media_kind"),
      .request_id = value("upload_request_id"),
  };

  // A request id on an upload that cannot be repeated is refused, not ignored, so the client does
  // not count on a receipt that would never exist.
  if (!upload.request_id.empty() && !upload.mayBeRepeated()) {
    return fail(400, "invalid_upload_request", "可重试上传仅支持会话图片");
  }
  const bool media = !upload.media_kind.empty();
  if (media && !oneOf(upload.media_kind, {"image", "video"})) {
    return fail(400, "invalid_media_kind", "媒体类型必须是 image 或 video");
  }
  if (media && form.file_count != 1) return fail(400, "file_required", "一次只能上传一个媒体文件");
  if (!form.file) return fail(400, "file_required", "请选择要上传的文件");

  upload.file = *std::move(form.file);
  if (!validFileName(upload.file.name)) return invalidFileName();
  const int64_t size = upload.file.content.size();
  // The body limit leaves 1 MiB for framing, so a file can slip past it: with a limit of 50 MiB, a
  // file of 50.5 MiB fits the body and is refused here.
  if (size > limit.bytes) return limit.exceeded();
  if (media && size > kMaxMediaBytes) return fail(413, "media_too_large", "图片或视频不能超过 100 MiB");
  return upload;
}

// Serves both the early check and the one inside the transaction, so the two apply the same rule.
Result<File> versionAccess(const App& app, const Querier& db, std::string_view file_id, const Actor& caller) {
  File file = TRY(fileAccess(app, db, file_id, caller));
  if (file.is_folder || !mayChangeFile(file, caller)) return fail(403, "forbidden", "仅上传者或管理员可更新文件版本");
  return file;
}

// Spares the disk and the tools an upload that is bound to be refused. The transaction checks again.
Result<> checkAccessEarly(const App& app, const Querier& db, const Upload& upload, const Actor& caller) {
  // For a new file this covers the conversation alone; the parent folder is left to `createFile`.
  if (upload.file_id.empty()) return fileScope(app, db, upload.place.conversation_id, caller);
  TRY(versionAccess(app, db, upload.file_id, caller));
  return {};
}

// Markdown has no signature of its own, so the name decides, but only for content that was sniffed
// as plain text. `NOTES.MD` counts too, since the name is lowered first.
std::string_view plainFileType(std::string_view name, std::string_view head) {
  const std::string_view sniffed = sniffContentType(head);
  const bool markdown = sniffed.starts_with("text/plain") && toLower(name).ends_with(".md");
  return markdown ? "text/markdown; charset=utf-8" : sniffed;
}

// Copies the spooled upload in pieces, so that a large file is never in memory whole, and hashes
// the same pieces that it writes. A file of 600 KiB is read at 0, 256 and 512 KiB, the last piece
// being 88 KiB. An empty file skips the loop and still gets a blob and a digest.
Result<StoredContent> storeContent(App& app, const http::Spool& content) {
  StoredContent stored;
  NewBlob& blob = stored.blobs.emplace_back(TRY(NewBlob::create(app, newID())));
  Hasher hasher;
  for (int64_t offset = 0; offset < content.size(); offset += kCopyBytes) {
    const std::string piece = TRY(content.read(offset, kCopyBytes));
    hasher.add(piece);
    TRY(blob.write(piece));
  }
  TRY(blob.finish());
  stored.version = {.storage_key = blob.key(), .size = content.size(), .content_sha256 = hasher.finish()};
  return stored;
}

// Fills in the media facts and adds the preview blob. The content was measured against the limit
// on its own, so the sum is tested here: with 10 MiB remaining, 9.5 MiB of content and a preview
// of 0.6 MiB are refused. The test comes before the write, so a preview that does not fit never
// reaches the disk.
Result<> storePreview(App& app, const MediaAnalysis& analysis, int64_t remaining, StoredContent& stored) {
  FileVersion& version = stored.version;
  version.mime = analysis.mime;
  version.media = analysis.media;
  version.preview_key = newID();
  version.preview_sha256 = hash(analysis.preview);
  version.preview_size = std::ssize(analysis.preview);
  if (version.size + version.preview_size > remaining) {
    return fail(507, "storage_quota_exceeded", "原文件和预览所需存储空间不足，请联系管理员清理");
  }
  stored.blobs.push_back(TRY(writePrivateMediaBlob(app, version.preview_key, analysis.preview)));
  return {};
}

Result<StoredContent> storeUpload(App& app, const Context& context, Semaphore& media_slots, const Upload& upload,
    int64_t remaining) {
  const std::string head = TRY(upload.file.content.read(0, kSniffedBytes));
  StoredContent stored = TRY(storeContent(app, upload.file.content));
  if (upload.media_kind.empty()) {
    stored.version.mime = plainFileType(upload.file.name, head);
    return stored;
  }
  // The analysis works on a path, which is why the content is stored first.
  const MediaTools tools{.ffprobe = app.config.ffprobe_path, .ffmpeg = app.config.ffmpeg_path, .slots = media_slots};
  const auto analysis = analyzeMedia(context, tools, stored.blobs.front().path(), upload.media_kind, head);
  if (!analysis) return Failure(mediaErrorDetail(upload.media_kind, head, analysis.error()));
  TRY(storePreview(app, *analysis, remaining, stored));
  return stored;
}

Failure receiptFileUnavailable(std::string_view message) {
  return fail(410, "upload_receipt_file_unavailable", message);
}

// The file of one of the caller's receipts, for as long as it is what was uploaded.
Result<File> receiptFile(const App& app, const Querier& db, const UploadReceipt& receipt, const Actor& caller) {
  auto file = fileAccess(app, db, receipt.file_id, caller);
  // A receipt outlives its file, so a missing row is an expected outcome here and becomes 410.
  // Other errors, such as a 403 or a database failure, pass through unchanged.
  if (!file) return file.error().noRows() ? receiptFileUnavailable("已上传文件已不可用") : Failure(file.error());
  if (file->owner_id != caller.user.id || file->conversation_id != receipt.conversation_id ||
      !unchangedSinceUpload(*file)) {
    return receiptFileUnavailable("已上传文件已更新或过期");
  }
  return file;
}

// Used both to record a receipt and to compare with one, so that the two digests are made from the
// same fields.
std::string requestDigest(const Upload& upload, const FileVersion& version) {
  return uploadRequestDigest(upload.place.conversation_id, upload.file.name, upload.media_kind, version.size,
      version.content_sha256);
}

// The file of an earlier attempt at the same request, if there was one.
Result<std::optional<File>> earlierAttempt(const App& app, const Querier& tx, const Upload& upload,
    const FileVersion& version, const Actor& caller) {
  // Runs after the content is stored, since the digest needs its hash, and inside the transaction,
  // so that of two simultaneous attempts the second finds the receipt of the first. An id that
  // comes back with another conversation, name or content is a conflict, not a repeat.
  if (upload.request_id.empty()) return std::nullopt;
  TRY(fileScope(app, tx, upload.place.conversation_id, caller));
  const auto receipt = TRY(findUploadReceipt(tx, caller, upload.request_id));
  if (!receipt) return std::nullopt;
  if (receipt->conversation_id != upload.place.conversation_id ||
      receipt->request_sha256 != requestDigest(upload, version)) {
    return fail(409, "idempotency_conflict", "上传编号已用于其他文件");
  }
  return TRY(receiptFile(app, tx, *receipt, caller));
}

Result<File> createFile(const App& app, const Querier& tx, const Upload& upload, const FileVersion& version,
    const Actor& caller) {
  TRY(filePlace(app, tx, upload.place, caller));
  const FileFacts facts{.name = upload.file.name, .size = version.size, .mime = version.mime, .media = version.media};
  return insertFile(tx, newID(), upload.place, caller, facts);
}

// The name, the place and the owner stay.
Result<File> advanceFile(const App& app, const Querier& tx, const Upload& upload, const FileVersion& version,
    const Actor& caller) {
  const File file = TRY(versionAccess(app, tx, upload.file_id, caller));
  const auto differs = [](std::string_view given, std::string_view actual) {
    return !given.empty() && given != actual;
  };
  // An empty form field means that the client did not state the place; a stated one must match.
  if (differs(upload.place.conversation_id, file.conversation_id) || differs(upload.place.parent_id, file.parent_id)) {
    return fail(400, "scope_mismatch", "更新版本时不能改变文件共享范围");
  }
  // The database raises the number and returns the new row, so `insertFileVersion` files the
  // content under the number that the file now has.
  return tx.one<File>(
      returningFile("UPDATE files f SET version = version + 1, size = $2, mime = $3, media = $4 WHERE id = $1"),
      file.id, version.size, version.mime, version.media);
}

// The slow steps, from receiving to analysing, all come before the global lock.
Result<Response> uploadFile(App& app, Request& request, Semaphore& media_slots) {
  const Actor& caller = actor(request);
  // Declared before `stored`, and so destroyed after it: blobs that are given up are gone before
  // the next request measures the store.
  const StorageCapacity capacity = TRY(fileUploadCapacity(app, request.context()));
  const Upload upload = TRY(receiveUpload(request, SizeLimit(app.config, capacity)));
  TRY(checkAccessEarly(app, database(app, request), upload, caller));
  StoredContent stored = TRY(storeUpload(app, request.context(), media_slots, upload, capacity.remaining));
  const FileVersion& version = stored.version;

  auto tx = TRY(begin(app, request.context()));
  // Returns without a commit, so the transaction and the blobs just stored are given up, and the
  // client gets the first file with 200 in place of 201.
  if (const auto earlier = TRY(earlierAttempt(app, tx, upload, version, caller))) return writeJSON(200, *earlier);
  const File file = TRY(upload.file_id.empty() ? createFile(app, tx, upload, version, caller)
                                               : advanceFile(app, tx, upload, version, caller));
  insertFileVersion(tx, file, version);
  // The receipt commits with the file, so neither can exist without the other having been stored.
  if (!upload.request_id.empty()) {
    recordUploadReceipt(tx, caller, upload.request_id, file, requestDigest(upload, version));
  }
  announceFile(tx, caller, file);
  TRY(commitKeeping(tx, stored.blobs));
  return writeJSON(201, file);
}

Result<Response> uploadReceipt(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!clean(request.path("id"), kMaxRequestIDBytes)) return fail(400, "invalid_upload_request", "上传编号无效");

  const auto db = database(app, request);
  const auto receipt = TRY(findUploadReceipt(db, caller, request.path("id")));
  // An unknown id is a normal answer with 200: it tells the client that the upload did not commit.
  if (!receipt) return writeJSON(200, json::object("status", "missing"));
  TRY(fileScope(app, db, receipt->conversation_id, caller));
  const File file = TRY(receiptFile(app, db, *receipt, caller));
  return writeJSON(200, json::object("status", "committed", "file", file));
}

}  // namespace

void registerUploads(Router& router) {
  // One semaphore for all uploads through this route. The handler holds it by shared pointer,
  // since it outlives this function.
  const auto media_slots = std::make_shared<Semaphore>(kConcurrentAnalyses);
  const auto upload = [media_slots](App& app, Request& request) { return uploadFile(app, request, *media_slots); };
  // The body is streamed because its size limit is known only once the handler has worked out the
  // quota.
  router.add("POST /v1/files", upload, featureFail, http::BodyMode::streamed);
  router.add("GET /v1/upload-receipts/{id}", uploadReceipt, featureFail);
}

}  // namespace parlivox
