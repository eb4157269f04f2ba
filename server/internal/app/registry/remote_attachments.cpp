/*
 * Registers blobs that another service stores as files of a conversation, and answers that
 * service's questions about them. A registration is validated, compared with an earlier receipt
 * and, if it is new, written as file, first version, receipt and announcement in one transaction.
 * File id and storage key are both derived from the blob id, which makes repeats recognisable and
 * lets later lookups get from a version back to its blob. Access to the conversation or file is
 * checked on the server for each request that acts for a user.
 */
#include "registry/remote_attachments.h"

#include "core/transaction.h"
#include "files/blob_store.h"
#include "files/quota.h"
#include "files/receipt.h"
#include "foundation/crypto.h"
#include "http/media_type.h"

namespace parlivox {
namespace {

constexpr size_t kMaxRegistrationBytes = 8192;
// Part of stored file ids. The probe finds remote files by it, and a repeated registration finds
// its receipt by it, so with another value existing files would no longer be recognised.
constexpr std::string_view kRemoteFilePrefix = "tky_";

// Serves in both directions: as the body of a registration and as the answer about a stored
// version.
struct RemoteAttachment {
  std::string blob_id;
  std::string conversation_id;
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string content_type;
};
BOOST_DESCRIBE_STRUCT(RemoteAttachment, (), (blob_id, conversation_id, name, size, sha256, content_type))

bool isUploader(const RegistrationPolicy& policy, const Actor& caller) {
  // Both conditions count: the id of a human in the list of uploaders gives no right.
  return caller.user.isAgent() && contains(policy.uploader_agents, caller.user.id);
}

Response accessGranted(std::string_view access) {
  Response response;
  response.headers.add("X-Attachment-Access", access);
  return response;
}

// With its content type cut to the type and subtype.
Result<RemoteAttachment> readRegistration(const RegistrationPolicy& policy, const App& app, const Request& request) {
  auto attachment = TRY(decode<RemoteAttachment>(request, kMaxRegistrationBytes));
  // Opens the route in one of two ways: the conversation is listed, or the caller is an uploader
  // agent. Neither says that the caller belongs to the conversation; fileScope decides that later.
  // The empty id is refused separately because an uploader would otherwise get past this point
  // with it.
  const bool open =
      contains(policy.enabled_conversations, attachment.conversation_id) || isUploader(policy, actor(request));
  if (attachment.conversation_id.empty() || !open) {
    return fail(404, "attachment_route_disabled", "此会话未启用东京附件");
  }

  const auto type = http::parseMediaType(attachment.content_type);
  // The blob id becomes part of the file id and the storage key, so a single spelling, lower-case
  // hex of fixed length, keeps one blob from getting two records. The size may be 1 up to and
  // including the upload limit; an empty blob is refused.
  const bool valid = type && isLowerHex(attachment.blob_id, kIDLength) &&
                     isLowerHex(attachment.sha256, kDigestLength) && validFileName(attachment.name) &&
                     attachment.size >= 1 && attachment.size <= app.config.max_upload_bytes;
  if (!valid) return fail(400, "invalid_attachment", "附件信息无效");
  // Done before the digest is taken, so `text/plain; charset=utf-8` and `text/plain` count as the
  // same registration when repeated.
  attachment.content_type = type->value;
  return attachment;
}

Result<Response> repeatRegistration(const App& app, const Querier& tx, const UploadReceipt& receipt,
    std::string_view digest, const Actor& caller) {
  // The digest covers conversation, name, type, size and content, so the same blob id with one of
  // these changed is a conflict and not a repeat. A true repeat is then judged by the caller's
  // present access, and gets 200 where the first registration got 201.
  if (receipt.request_sha256 != digest) return fail(409, "idempotency_conflict", "已有登记信息不同");
  File file = TRY(fileAccess(app, tx, receipt.file_id, caller));
  if (!unchangedSinceUpload(file)) return fail(410, "attachment_unavailable", "附件已过期或更新");
  file.storage_location = kRemoteStorageLocation;
  return writeJSON(200, file);
}

Result<File> insertRemoteFile(Transaction& tx, std::string_view file_id, const RemoteAttachment& attachment,
    const Actor& caller) {
  const FileFacts facts{.name = attachment.name, .size = attachment.size, .mime = attachment.content_type};
  File file = TRY(insertFile(tx, file_id, {.conversation_id = attachment.conversation_id}, caller, facts));
  // The prefixed key is how a version is later known to be remote, and what remoteAttachmentState
  // searches for. Size and type are taken from the inserted file, so that file and version agree.
  tx.defer(R"sql(
      INSERT INTO file_versions (file_id, version, storage_key, size, mime, content_sha256)
      VALUES ($1, 1, $2, $3, $4, $5))sql",
      file.id, concat(kRemoteKeyPrefix, attachment.blob_id), file.size, file.mime, attachment.sha256);
  file.storage_location = kRemoteStorageLocation;
  return file;
}

}  // namespace

Result<Response> probeAttachmentRoute(const RegistrationPolicy& policy, App& app, Request& request) {
  const std::string& conversation_id = request.path("conversation");
  const auto db = database(app, request);
  // Comes first, so that a caller without access to the conversation does not learn whether it has
  // remote files.
  TRY(fileScope(app, db, conversation_id, actor(request)));
  if (isUploader(policy, actor(request))) return accessGranted("upload");

  // Goes by the id prefix alone, so a file counts here even after its versions have expired.
  const bool has_remote_files =
      TRY(db.exists("SELECT FROM files WHERE conversation_id = $1 AND starts_with(id, $2) LIMIT 1", conversation_id,
          kRemoteFilePrefix));
  return has_remote_files ? accessGranted("read") : Response{.status = 404};
}

Result<Response> registerRemoteAttachment(const RegistrationPolicy& policy, App& app, Request& request) {
  const Actor& caller = actor(request);
  const RemoteAttachment attachment = TRY(readRegistration(policy, app, request));
  // The id also serves as the receipt's key, so a client that repeats a request need not send a
  // key of its own.
  const std::string file_id = concat(kRemoteFilePrefix, attachment.blob_id);
  const std::string digest = uploadRequestDigest(attachment.conversation_id, attachment.name, attachment.content_type,
      attachment.size, attachment.sha256);
  // Turns away callers without access before the capacity is worked out. The check is repeated
  // inside the transaction, since access may have changed in between.
  TRY(fileScope(app, database(app, request), attachment.conversation_id, caller));
  const StorageCapacity capacity = TRY(fileUploadCapacity(app, request.context()));

  auto tx = TRY(begin(app, request.context()));
  TRY(fileScope(app, tx, attachment.conversation_id, caller));
  // Looked up before the quota is applied, so a repeat still succeeds when storage has filled up
  // since. This path returns without a commit, as it has written nothing.
  if (const auto receipt = TRY(findUploadReceipt(tx, caller, file_id))) {
    return repeatRegistration(app, tx, *receipt, digest, caller);
  }
  // A blob may use up the rest exactly: with 100 bytes remaining, a size of 100 passes and 101
  // gets a 507.
  if (attachment.size > capacity.remaining) return fail(507, "storage_quota_exceeded", "附件配额不足");

  const File file = TRY(insertRemoteFile(tx, file_id, attachment, caller));
  // Must share the transaction with the file. If the answer is lost on its way, the repeat finds
  // this receipt; without it, the repeat would try to insert the same file id again.
  recordUploadReceipt(tx, caller, file_id, file, digest);
  announceFile(tx, caller, file);
  TRY(tx.commit());
  return writeJSON(201, file);
}

Result<Response> remoteAttachmentVersion(App& app, Request& request) {
  const auto db = database(app, request);
  const File file = TRY(fileAccess(app, db, request.path("id"), actor(request)));
  const int64_t number = TRY(parseFileVersion(request.query("version")));
  const FileVersion version = TRY(fileVersion(db, file.id, number));
  // Decided by the version's storage key and not by the file's id, because the question is where
  // this one version lies. It also has to precede the answer below, which cuts the prefix off that
  // key.
  if (!isTokyoBlob(version.storage_key)) return fail(404, "not_edge_attachment", "此版本存放在主站");
  if (version.expired) return fail(410, "file_expired", "附件已过期");

  // Name and conversation are those of the file as it is now, while size, digest and type belong
  // to the version asked for.
  return writeJSON(200, RemoteAttachment{
                            .blob_id = version.storage_key.substr(kRemoteKeyPrefix.size()),
                            .conversation_id = file.conversation_id,
                            .name = file.name,
                            .size = version.size,
                            .sha256 = version.content_sha256,
                            .content_type = version.mime,
                        });
}

// A passed deadline alone does not end a blob: the purge that marks its versions does.
Result<Response> remoteAttachmentState(App& app, Request& request) {
  const std::string& blob_id = request.path("id");
  if (!isLowerHex(blob_id, kIDLength)) return fail(400, "invalid_blob", "无效对象编号");
  const auto db = database(app, request);
  // An aggregate without GROUP BY gives one row even when no version matches. The count has to be
  // tested first: bool_or over no rows is null, which would fall through to `expired`. With two
  // expired versions and one that is not, the answer is `live`.
  const auto state = TRY(db.one<std::string>(R"sql(
      SELECT CASE WHEN count(*) = 0 THEN 'unknown' WHEN bool_or(expired_at IS NULL) THEN 'live' ELSE 'expired' END
      FROM file_versions WHERE storage_key = $1)sql",
      concat(kRemoteKeyPrefix, blob_id)));
  return writeJSON(200, json::object("state", state));
}

}  // namespace parlivox
