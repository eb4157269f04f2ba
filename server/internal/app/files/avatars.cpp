/*
 * Takes an uploaded picture, stores a fresh encoding of it, and later serves or removes it. An
 * upload passes through receiveAvatar, decodeAvatar and the quota check before its blob is
 * written, and only then does a transaction point the user at the new identifier. The user's
 * avatar_id and the user_avatars row change together, and getAvatar joins on both. The previous
 * blob is removed after the commit, so a request that fails before it leaves the old avatar in
 * place.
 */
#include "files/avatars.h"

#include <filesystem>

#include "core/transaction.h"
#include "files/blob_store.h"
#include "files/quota.h"
#include "foundation/crypto.h"
#include "http/content.h"
#include "http/multipart.h"
#include "media/image.h"

namespace parlivox {
namespace {

constexpr size_t kMaxAvatarBytes = 2 << 20;  // both as sent and as stored
// The extra 64 KiB leaves room for the multipart boundaries and part headers around a picture of
// the full 2 MiB, which gives 2,162,688 bytes.
constexpr int64_t kMaxBodyBytes = kMaxAvatarBytes + (64 << 10);
constexpr int64_t kMaxAvatarSide = 2048;
constexpr int kJPEGQuality = 85;

struct EncodedAvatar {
  std::string bytes;
  std::string_view mime;
};

struct StoredAvatar {
  std::string avatar_id;
  std::string mime;
  int64_t size = 0;
};
// These names match the columns that getAvatar selects, so keep the two in step.
BOOST_DESCRIBE_STRUCT(StoredAvatar, (), (avatar_id, mime, size))

Failure invalidUpload(std::string_view message) {
  return fail(400, "invalid_avatar_upload", message);
}

Failure notOneFile() {
  return invalidUpload("仅允许上传一个 file 图片字段");
}

// Accepts exactly one part, which must be called file and carry a file name. The picture has a
// limit of its own within the body, so one that is too large gets a 413, while a broken upload
// gets a 400.
Result<std::string> receiveAvatar(const Request& request) {
  auto form = TRY_OR(http::MultipartReader::open(request.header("Content-Type"), request.body(), kMaxBodyBytes),
      invalidUpload("请以 multipart file 字段上传头像"));
  const auto part = TRY_OR(form.next(), notOneFile());
  if (!part || part->name != "file" || part->file_name.empty()) return notOneFile();

  auto image = form.readAll(kMaxAvatarBytes);
  if (!image && http::isTooLarge(image.error())) return fail(413, "avatar_too_large", "头像不能超过 2 MiB");
  if (!image) return invalidUpload("头像上传不完整，请重试");

  // The form has to end here. A second part, or an error in reading on, is refused before the
  // picture is decoded.
  const auto further_part = TRY_OR(form.next(), notOneFile());
  if (further_part) return notOneFile();
  return image;
}

// The format is told from the bytes, not from the declared type. JPEG is tried only if the PNG
// measurement fails, and the same choice then picks the encoder and the recorded mime.
Result<EncodedAvatar> decodeAvatar(std::string_view image) {
  const std::optional<ImageSize> png = measurePNG(image);
  const std::optional<ImageSize> size = png ? png : measureJPEG(image);
  if (!size) return fail(415, "invalid_avatar", "请选择有效的 PNG 或 JPEG 图片");
  // Checked before the re-encoding, so a small file that claims a side of, say, 30000 pixels costs
  // no decoding.
  if (!size->fits(kMaxAvatarSide)) return fail(400, "avatar_dimensions", "头像宽高均不能超过 2048 像素");

  std::optional<std::string> encoded = png ? reencodePNG(image) : reencodeJPEG(image, kJPEGQuality);
  if (!encoded) return fail(415, "invalid_avatar", "图片内容不完整或无法解码");
  // Encoding afresh can make a picture larger than it was when sent, so the limit is applied again
  // to the bytes that will be stored.
  if (encoded->size() > kMaxAvatarBytes) return fail(413, "avatar_too_large", "图片处理后超过 2 MiB，请缩小图片后重试");
  return EncodedAvatar{*std::move(encoded), png ? "image/png" : "image/jpeg"};
}

// Points the member at another avatar, or with an empty identifier at none, and tells the organisation.
void switchAvatar(Transaction& tx, User& user, const std::string& avatar_id) {
  tx.defer("UPDATE users SET avatar_id = $2 WHERE id = $1", user.id, avatar_id);
  // The copy in memory follows the deferred update, so the announcement and the caller's response
  // carry the new identifier without another read.
  user.avatar_id = avatar_id;
  announceMember(tx, user);
}

Result<Response> setAvatar(App& app, Request& request) {
  const EncodedAvatar avatar = TRY(decodeAvatar(TRY(receiveAvatar(request))));
  const StorageCapacity capacity = TRY(fileUploadCapacity(app, request.context()));
  // A picture exactly as large as the remaining space is still accepted.
  if (std::ssize(avatar.bytes) > capacity.remaining) return quotaExceeded();

  // The wait for the disk is kept out of the global lock.
  const std::string avatar_id = newID();
  // Until commitKeeping marks it as kept, the blob unlinks its file when it goes out of scope, so
  // each early return below cleans up.
  NewBlob blob = TRY(writePrivateMediaBlob(app, avatarBlobKey(avatar_id), avatar.bytes));

  auto tx = TRY(begin(app, request.context()));
  User user = TRY(liveUser(app, tx, actor(request).user.id));
  // Copied now, because switchAvatar overwrites the field and the old blob must still be found
  // after the commit.
  const std::string previous_id = user.avatar_id;
  // The conflict on user_id keeps one row for each user: a replacement overwrites it and renews
  // created_at.
  tx.defer(R"sql(
      INSERT INTO user_avatars (user_id, avatar_id, mime, size) VALUES ($1, $2, $3, $4)
      ON CONFLICT (user_id) DO UPDATE SET avatar_id = $2, mime = $3, size = $4, created_at = parlivox_now())sql",
      user.id, avatar_id, avatar.mime, avatar.bytes.size());
  switchAvatar(tx, user, avatar_id);
  TRY(commitKeeping(tx, std::span(&blob, 1)));

  // For a first avatar previous_id is empty, fails the identifier check in avatarBlobPath, and
  // nothing is removed.
  removeAvatarBlobUnlocked(app, previous_id);
  return writeJSON(200, json::object("user", user));
}

// A user without an avatar gets the same 200, with nothing written or announced.
Result<Response> clearAvatar(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  User user = TRY(liveUser(app, tx, actor(request).user.id));
  const std::string previous_id = user.avatar_id;
  if (!previous_id.empty()) {
    tx.defer("DELETE FROM user_avatars WHERE user_id = $1", user.id);
    switchAvatar(tx, user, "");
  }
  TRY(tx.commit());

  removeAvatarBlob(app, previous_id);
  return writeJSON(200, json::object("user", user));
}

Result<http::Content> openAvatar(const App& app, const StoredAvatar& avatar) {
  namespace fs = std::filesystem;
  const std::string path = TRY(avatarBlobPath(app, avatar.avatar_id));
  std::error_code unreadable;
  // symlink_status does not follow links, so a link in place of the blob is turned away. The
  // error_code overloads keep a missing file from throwing, and a failed file_size gives the
  // largest unsigned value, which cmp_equal never matches to a signed size.
  const bool intact = fs::is_regular_file(fs::symlink_status(path, unreadable)) &&
                      std::cmp_equal(fs::file_size(path, unreadable), avatar.size);
  if (!intact) return fail(404, "not_found", "头像文件不可用");

  http::Content content = TRY(http::openContent(path));
  // Compared again on what was actually opened, since the file at the path could have changed
  // after the check above.
  if (content.size != avatar.size) return fault("AvatarSizeMismatch", "avatar blob size mismatch");
  content.modified.reset();
  return content;
}

// The blob is opened under the global lock, so a replacement cannot remove it between the row and the file.
Result<Response> getAvatar(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  // The row counts only if it is the one that the user's avatar_id names. Deleted users and
  // members of other organisations give no row.
  const auto avatar = TRY(tx.one<StoredAvatar>(R"sql(
      SELECT a.avatar_id, a.mime, a.size
      FROM users u JOIN user_avatars a ON a.user_id = u.id AND a.avatar_id = u.avatar_id
      WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL)sql",
      request.path("id"), actor(request).user.org_id));
  // An outdated v gets a 404 rather than a newer picture under the old version. Without v, the
  // current one is served.
  const std::string& expected_id = request.query("v");
  if (!expected_id.empty() && expected_id != avatar.avatar_id) return fail(404, "not_found", "头像版本已更新");
  http::Content content = TRY(openAvatar(app, avatar));
  TRY(tx.commit());

  http::Headers headers;
  headers.add("Content-Type", avatar.mime);
  // With no-cache a client may keep the picture but must revalidate it before reuse, which the
  // ETag below makes cheap.
  headers.add("Cache-Control", "private, no-cache");
  headers.add("Vary", "Authorization, X-Device-ID, X-Instance-ID");
  headers.add("ETag", concat("\"", avatar.avatar_id, "\""));
  headers.add("X-Content-Type-Options", "nosniff");
  return http::serveContent(request, std::move(headers), std::move(content));
}

}  // namespace

void registerAvatars(Router& router) {
  router.add("POST /v1/me/avatar", setAvatar, featureFail, http::BodyMode::streamed);
  router.add("DELETE /v1/me/avatar", clearAvatar, featureFail);
  router.add("GET /v1/members/{id}/avatar", getAvatar, featureFail);
}

}  // namespace parlivox
