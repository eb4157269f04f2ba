/*
 * Serves the routes that list, create, move, delete and copy files and folders, and that list a
 * file's versions. The handlers that write open a transaction, check access inside it, change the
 * rows, announce the change and commit before they answer. Checks and writes share the transaction
 * and its global lock, so that another writer cannot come between them. A refused check returns
 * before the commit and leaves the rows as they were.
 */
#include "files/tree.h"

#include "core/transaction.h"
#include "files/file.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

// Derives from `FilePlace` so that the same object serves as the place for `filePlace` and
// `insertFile`. The description names the base, which brings in its two fields.
struct FolderInput : FilePlace {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(FolderInput, (FilePlace), (name))

struct MoveInput {
  // An absent field leaves the name or the parent as it is.
  std::optional<std::string> name;
  std::optional<std::string> parent_id;  // empty moves to the top level
};
BOOST_DESCRIBE_STRUCT(MoveInput, (), (name, parent_id))

struct VersionSummary {
  int64_t version = 0;
  int64_t size = 0;
  std::string mime;
  Time created_at;
  OmitNull<FileMedia> media;
  OmitEmpty<bool> expired;
};
BOOST_DESCRIBE_STRUCT(VersionSummary, (), (version, size, mime, created_at, media, expired))

Result<std::vector<File>> filesAt(const Querier& db, const FilePlace& place, const User& viewer) {
  // COALESCE lets an empty `parent_id` match the NULL of top-level rows. Folders come first
  // because true sorts last and the order is descending, and the id settles equal names. `scope`
  // becomes part of the SQL text, so pass literals and leave values to the parameters.
  const auto listing = [](std::string_view scope) {
    return selectFiles(concat("WHERE COALESCE(f.parent_id, '') = $1 AND ", scope,
        " ORDER BY f.is_folder DESC, f.name, f.id"));
  };
  if (!place.conversation_id.empty()) {
    return db.all<File>(listing("f.conversation_id = $2"), place.parent_id, place.conversation_id);
  }
  return db.all<File>(listing("f.conversation_id IS NULL AND f.owner_id = $2 AND f.org_id = $3"), place.parent_id,
      viewer.id, viewer.org_id);
}

Result<Response> listFiles(App& app, Request& request) {
  const Actor& caller = actor(request);
  const FilePlace place{.conversation_id = request.query("conversation_id"), .parent_id = request.query("parent_id")};
  const auto db = database(app, request);
  // The listing query for a conversation does not test membership, so this check has to come
  // first.
  TRY(filePlace(app, db, place, caller));
  return writeItems(TRY(filesAt(db, place, caller.user)));
}

Result<Response> createFolder(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<FolderInput>(request));
  if (!validFileName(input.name)) return fail(400, "invalid_name", "文件夹名称无效");

  auto tx = TRY(begin(app, request.context()));
  TRY(filePlace(app, tx, input, caller));
  const File folder = TRY(insertFile(tx, newID(), input, caller, {.name = input.name, .is_folder = true}));
  announceFile(tx, caller, folder);
  TRY(tx.commit());
  return writeJSON(201, folder);
}

Result<Response> fileVersions(App& app, Request& request) {
  const auto db = database(app, request);
  const File file = TRY(fileAccess(app, db, request.path("id"), actor(request)));
  // The text is the same for every file, so it is built once. Expired versions stay in the list,
  // marked by the flag.
  static const std::string sql = concat("SELECT version, size, mime, created_at, media, ", kVersionExpired,
      " AS expired FROM file_versions v WHERE file_id = $1 ORDER BY version DESC");
  return writeItems(TRY(db.all<VersionSummary>(sql, file.id)));
}

// Climbs from the target folder to the top level and looks for the moved item on the way. With A
// holding B and B holding C, a move of A into C visits C, B and A, and is refused. The climb
// starts at the target itself, so a move into itself is caught too. An empty target matches no row
// and passes. UNION drops repeated rows, so the recursion ends even if stored parents form a loop.
Result<> checkNoCycle(const Querier& db, const File& moved, std::string_view target_id) {
  const bool inside_itself = TRY(db.exists(R"sql(
      WITH RECURSIVE lineage AS (
        SELECT id, parent_id FROM files WHERE id = $1
        UNION
        SELECT above.id, above.parent_id FROM files above JOIN lineage ON above.id = lineage.parent_id)
      SELECT FROM lineage WHERE id = $2)sql",
      target_id, moved.id));
  if (inside_itself) return fail(400, "directory_cycle", "不能将文件夹移入自身或其子文件夹");
  return {};
}

Result<Response> moveFile(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<MoveInput>(request));
  if (input.name && !validFileName(*input.name)) return invalidFileName();

  auto tx = TRY(begin(app, request.context()));
  File file = TRY(fileAccess(app, tx, request.path("id"), caller));
  if (!mayChangeFile(file, caller)) return fail(403, "forbidden", "仅上传者或管理员可移动文件");
  if (input.parent_id) {
    // The file's own conversation is passed as the scope, so a move cannot carry it into another
    // one.
    TRY(fileParent(app, tx, *input.parent_id, file.conversation_id, caller));
    TRY(checkNoCycle(tx, file, *input.parent_id));
    file.parent_id = *input.parent_id;
  }
  // `file` is changed in memory too, since the statement, the event and the response all take
  // their values from it.
  if (input.name) file.name = *input.name;

  // Both columns are written even if one was given; the other gets the value loaded above. NULLIF
  // turns the empty parent back into the NULL that marks the top level.
  tx.defer("UPDATE files SET name = $2, parent_id = NULLIF($3, '') WHERE id = $1", file.id, file.name, file.parent_id);
  announceFile(tx, caller, file);
  TRY(tx.commit());
  return writeJSON(200, file);
}

// The blobs stay, since copies and forwarded attachments may share them.
Result<Response> deleteFile(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  const File file = TRY(fileAccess(app, tx, request.path("id"), caller));
  if (!mayChangeFile(file, caller)) return fail(403, "forbidden", "仅上传者或管理员可删除文件");
  // Looking at direct children is enough, since anything deeper has one of them above it.
  if (TRY(tx.exists("SELECT FROM files WHERE parent_id = $1 LIMIT 1", file.id))) {
    return fail(409, "folder_not_empty", "请先清空文件夹");
  }

  tx.defer("DELETE FROM files WHERE id = $1", file.id);
  announceFileDeleted(tx, caller, file);
  TRY(tx.commit());
  return writeOK();
}

// The copy shares the blobs, so it costs nothing of the quota.
Result<Response> copyFile(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto target = TRY(decode<FilePlace>(request));

  auto tx = TRY(begin(app, request.context()));
  const File source = TRY(fileAccess(app, tx, request.path("id"), caller));
  if (source.is_folder) return fail(400, "folder", "请选择单个文件进行复制");
  // The copy would name the same blobs as the source, and those of an expired version may be gone.
  if (source.expired) return fail(410, "file_expired", "服务器原件已过期，不能复制");
  TRY(filePlace(app, tx, target, caller));

  const FileFacts facts{.name = source.name, .size = source.size, .mime = source.mime, .media = source.media};
  const File copy = TRY(insertFile(tx, newID(), target, caller, facts));
  // Copies the current version alone: a source at version 3 gives a copy whose version 1 has that
  // content. `expired_at` and `delivery_expires_at` are left out and take their defaults, so the
  // copy does not inherit the source's deadline.
  tx.defer(R"sql(
      INSERT INTO file_versions (file_id, version, storage_key, size, mime, content_sha256, media,
                                 preview_key, preview_sha256, preview_size)
      SELECT $1, 1, storage_key, size, mime, content_sha256, media, preview_key, preview_sha256, preview_size
      FROM file_versions WHERE file_id = $2 AND version = $3)sql",
      copy.id, source.id, source.version);
  announceFile(tx, caller, copy);
  TRY(tx.commit());
  return writeJSON(201, copy);
}

}  // namespace

void registerFileTree(Router& router) {
  router.add("GET /v1/files", listFiles, featureFail);
  router.add("POST /v1/files/folders", createFolder, featureFail);
  router.add("GET /v1/files/{id}/versions", fileVersions, featureFail);
  router.add("PATCH /v1/files/{id}", moveFile, featureFail);
  router.add("DELETE /v1/files/{id}", deleteFile, featureFail);
  router.add("POST /v1/files/{id}/copy", copyFile, featureFail);
}

}  // namespace parlivox
