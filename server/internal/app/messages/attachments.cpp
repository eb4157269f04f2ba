/*
 * Makes the `file_id` of a message body name a file of the target conversation. Both entry points
 * first look up the cited file with the caller's own access. `forwardAttachment` then inserts new
 * rows for it, while `acceptAttachmentCopy` only compares an existing upload with it by digest and
 * size. The body is changed last, after every check has passed, so a refusal leaves it as it was.
 * Nothing here commits; that is left to the caller.
 */
#include "messages/attachments.h"

#include <algorithm>

#include "files/file.h"
#include "files/media_body.h"
#include "foundation/crypto.h"
#include "foundation/text.h"
#include "messages/body.h"

namespace parlivox {
namespace {

Result<std::optional<File>> attachedFile(const App& app, const Querier& tx, const json::Object& body,
    const Actor& caller) {
  return visibleFile(app, tx, attachmentID(body).value_or(""), caller);
}

// The integer part of `file_version`, if that is a number. One out of range, even of a double's, becomes a version that
// no file has.
std::optional<int64_t> citedVersion(const json::Object& body) {
  // The limit is 2147483648, one more than a signed 32-bit integer can hold.
  constexpr double kBeyondEveryVersion = 1LL << 31;
  const auto cited = body.find("file_version");
  std::string_view literal;
  if (cited == body.end() || !json::Reader(cited->second.text).number(literal)) return std::nullopt;
  const double number = json::numberValue(literal);
  // Clamping comes before the cast, since converting a double outside the range of the integer is
  // undefined. The fraction is dropped: 2.9 cites version 2, -5 becomes 0 and 1e300 becomes
  // 2147483648.
  return static_cast<int64_t>(std::clamp(number, 0.0, kBeyondEveryVersion));
}

// The copy has this one version, under the same number, and stays in the organisation of its source.
Result<std::string> copyVersion(Transaction& tx, const File& source, int64_t version, std::string_view target_id,
    std::string_view owner_id) {
  std::string copy_id = newID();
  // Size, type and media come from the cited version, not from the source's current row, so
  // forwarding an old version describes that version. If the version did not exist, the SELECT
  // would insert nothing without an error, which is why `forwardAttachment` looks it up first.
  tx.defer(R"sql(
      INSERT INTO files (id, org_id, conversation_id, name, size, mime, version, owner_id, media)
      SELECT $3, $4, $5, $6, size, mime, version, $7, media FROM file_versions WHERE file_id = $1 AND version = $2)sql",
      source.id, version, copy_id, source.org_id, target_id, source.name, owner_id);
  // Both storage keys are repeated as they are, so the two version rows share one stored object
  // and one preview.
  TRY(tx.exec(R"sql(
      INSERT INTO file_versions
        (file_id, version, storage_key, size, mime, media, preview_key, content_sha256, preview_sha256, preview_size)
      SELECT $3, version, storage_key, size, mime, media, preview_key, content_sha256, preview_sha256, preview_size
      FROM file_versions WHERE file_id = $1 AND version = $2)sql",
      source.id, version, copy_id));
  return copy_id;
}

// Only the row of the original is needed: its content may be long gone.
Result<bool> sameContent(const Querier& tx, const File& copy, const File& original, int64_t original_version) {
  // A version without a digest matches nothing, because NULL never equals NULL in a join. The cast
  // to bigint leaves room for the 2147483648 that `citedVersion` may return.
  return tx.exists(concat(R"sql(
      SELECT FROM file_versions v JOIN file_versions original USING (content_sha256, size)
      WHERE v.file_id = $1 AND v.version = $2 AND original.file_id = $3 AND original.version = $4::bigint
        AND NOT )sql",
                       kVersionExpired),
      copy.id, copy.version, original.id, original_version);
}

}  // namespace

Result<> forwardAttachment(const App& app, Transaction& tx, json::Object& body, std::string_view target_id,
    const Actor& caller) {
  const auto attached = TRY(attachedFile(app, tx, body, caller));
  if (!attached) return fail(404, "not_found", "原附件不存在或不可访问");
  const File& source = *attached;
  if (source.is_folder) return invalidMessage("文件夹不能转发");

  const int64_t cited = citedVersion(body).value_or(0);
  // No number, or one below 1, means the current version. With the source at version 5, a cited 3
  // copies 3 and a cited 0 copies 5.
  const int64_t version = cited >= 1 ? cited : source.version;
  const auto content = TRY(findFileVersion(tx, source.id, version));
  if (!content) return fail(404, "not_found", "原附件版本不存在");
  if (content->expired) return fail(410, "file_expired", "原附件已超过保存期限");

  const std::string copy_id = TRY(copyVersion(tx, source, version, target_id, caller.user.id));
  body["file_id"] = json::raw(copy_id);
  // A body that cites no version is left without one. It then means the current version of the
  // copy, which carries the same number.
  if (body.contains("file_version")) body["file_version"] = json::raw(version);
  return {};
}

Result<> acceptAttachmentCopy(const App& app, const Querier& tx, json::Object& body, std::string_view copy_id,
    std::string_view target_id, const Actor& caller) {
  const auto original = TRY(attachedFile(app, tx, body, caller));
  const auto copy = TRY(visibleFile(app, tx, copy_id, caller));
  // The order matters: both files must have been found before they are dereferenced, and the query
  // runs only for the caller's own upload in the target conversation. Whatever fails, the refusal
  // is the same.
  const bool stands_in = original && copy && copy->owner_id == caller.user.id && copy->conversation_id == target_id &&
                         TRY(sameContent(tx, *copy, *original, citedVersion(body).value_or(original->version)));
  if (!stands_in) return invalidAttachmentCopy("补传附件与原件不匹配");

  body["file_id"] = json::raw(copy->id);
  // Written even when the body cited no version, which pins the message to the version just
  // compared.
  body["file_version"] = json::raw(copy->version);
  return {};
}

Failure invalidAttachmentCopy(std::string_view reason) {
  return fail(400, "invalid_attachment_copy", reason);
}

}  // namespace parlivox
