/*
 * Reads and writes file records and their versions, and decides who may see or change them.
 * Statements share one column list through selectFiles and returningFile, so a File is filled
 * alike whether it was selected or just written. Access runs from fileAccess to fileScope: a file
 * in a conversation is open to those whom member admits, and one outside is open to its owner
 * alone. visibleFile, fileParent and filePlace build on these checks.
 */
#include "files/file.h"

#include "core/emit.h"
#include "core/membership.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxNameBytes = 255;

// The columns use the alias f, so a statement that takes them must give the files table that name.
// The subquery reads the expiry of the current version and yields null where that version has no
// row, as right after insertFile.
const std::string& fileColumns() {
  static const std::string columns = concat(R"sql(
      f.id, f.org_id, f.conversation_id, f.parent_id, f.name, f.is_folder, f.size, f.mime, f.version, f.owner_id,
      f.created_at, f.media,
      (SELECT )sql",
      kVersionExpired, " FROM file_versions v WHERE v.file_id = f.id AND v.version = f.version) AS expired");
  return columns;
}

Failure notFound() {
  return fail(404, "not_found", "未找到资源");
}

template <class Payload>
void announce(Transaction& tx, const Actor& caller, const File& file, const Payload& payload) {
  constexpr std::string_view kType = "file.updated";
  // With no conversation to say who hears of the change, the event names the file's owner.
  if (file.conversation_id.empty()) {
    emit(tx, caller.user.org_id, kNoConversation, kType, payload, {file.owner_id});
  } else {
    emit(tx, caller.user.org_id, file.conversation_id, kType, payload);
  }
}

}  // namespace

std::string selectFiles(std::string_view rest) {
  return concat("SELECT ", fileColumns(), " FROM files f ", rest);
}

std::string returningFile(std::string_view statement) {
  return concat(statement, " RETURNING ", fileColumns());
}

Result<File> insertFile(const Querier& tx, std::string_view id, const FilePlace& place, const Actor& caller,
    const FileFacts& facts) {
  // NULLIF stores empty identifiers as nulls, which the query in fileAccess relies on to tell
  // private files from shared ones. The version is left to the database and comes back in the
  // returned File.
  return tx.one<File>(returningFile(R"sql(
      INSERT INTO files AS f (id, org_id, owner_id, conversation_id, parent_id, name, is_folder, size, mime, media)
      VALUES ($1, $2, $3, NULLIF($4, ''), NULLIF($5, ''), $6, $7, $8, $9, $10))sql"),
      id, caller.user.org_id, caller.user.id, place.conversation_id, place.parent_id, facts.name, facts.is_folder,
      facts.size, facts.mime, facts.media);
}

// A version that does not exist is an empty result here, not an error; fileVersion is the form
// that fails.
Result<std::optional<FileVersion>> findFileVersion(const Querier& db, std::string_view file_id, int64_t version) {
  static const std::string sql =
      concat("SELECT storage_key, size, mime, content_sha256, media, preview_key, preview_sha256, preview_size, ",
          kVersionExpired, " AS expired FROM file_versions v WHERE file_id = $1 AND version = $2::bigint");
  return db.optional<FileVersion>(sql, file_id, version);
}

Result<FileVersion> fileVersion(const Querier& db, std::string_view file_id, int64_t version) {
  auto found = TRY(findFileVersion(db, file_id, version));
  if (!found) return errNoRows();
  return *std::move(found);
}

// The number comes from the file, not from the version passed in. The insert is deferred, so its
// failure surfaces only when the transaction runs its deferred statements.
void insertFileVersion(Transaction& tx, const File& file, const FileVersion& version) {
  tx.defer(R"sql(
      INSERT INTO file_versions (file_id, version, storage_key, size, mime, content_sha256, media,
                                 preview_key, preview_sha256, preview_size)
      VALUES ($1, $2, $3, $4, $5, $6, $7, NULLIF($8, ''), NULLIF($9, ''), $10))sql",
      file.id, file.version, version.storage_key, version.size, version.mime, version.content_sha256, version.media,
      version.preview_key, version.preview_sha256, version.preview_size);
}

// Versions count from 1, so 0, negative numbers and text that is no integer all get a 400.
Result<int64_t> parseFileVersion(std::string_view text) {
  const auto version = parseInteger(text);
  if (!version || *version < 1) return fail(400, "invalid_version", "文件版本无效");
  return *version;
}

// Two dots are refused only as the whole name, unlike in blob keys, since this name is never used
// as a path in the store.
bool validFileName(std::string_view name) {
  return clean(name, kMaxNameBytes) && !oneOf(name, {".", ".."}) && !hasControl(name) &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

Failure invalidFileName() {
  return fail(400, "invalid_name", "文件名称无效");
}

// An empty conversation passes without any check, so the caller must see to ownership itself, as
// fileAccess does.
Result<> fileScope(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller) {
  if (conversation_id.empty()) return {};
  return member(app, db, conversation_id, caller, fail(403, "forbidden", "无权访问此会话"));
}

Result<File> fileAccess(const App& app, const Querier& db, std::string_view file_id, const Actor& caller) {
  // A file of another organisation is found only if it is in a conversation, where membership then
  // decides.
  auto file = TRY(db.one<File>(selectFiles("WHERE f.id = $1 AND (f.org_id = $2 OR f.conversation_id IS NOT NULL)"),
      file_id, caller.user.org_id));
  // A 404 rather than a 403, so nobody learns that someone's private file exists. Administrators
  // get no exception.
  if (file.conversation_id.empty() && file.owner_id != caller.user.id) return notFound();

  const auto scope = fileScope(app, db, file.conversation_id, caller);
  // A 403 would tell another organisation that the file exists. A check that failed tells nothing, and says so.
  if (!scope) return scope.error().refused() && file.org_id != caller.user.org_id ? notFound() : Failure(scope.error());
  return file;
}

// Absent and refused files both become an empty result. Other failures stay errors, so a database
// fault is not mistaken for a file that is gone.
Result<std::optional<File>> visibleFile(const App& app, const Querier& db, std::string_view file_id,
    const Actor& caller) {
  auto file = fileAccess(app, db, file_id, caller);
  if (file) return *std::move(file);
  if (file.error().noRows() || file.error().refused()) return std::nullopt;
  return Failure(file.error());
}

// An empty parent means the top level. Otherwise it must be a folder of the same scope: one in
// conversation A cannot take a file for conversation B, nor a private file.
Result<> fileParent(const App& app, const Querier& db, std::string_view parent_id, std::string_view conversation_id,
    const Actor& caller) {
  if (parent_id.empty()) return {};
  const File parent = TRY(fileAccess(app, db, parent_id, caller));
  if (!parent.is_folder || unwrapped(parent.conversation_id) != conversation_id) {
    return fail(400, "invalid_parent", "目标必须是同一共享范围内的文件夹");
  }
  return {};
}

// A private file can go into any conversation, a shared one only into its own. The caller's access
// is not tested here.
bool attachable(const File& file, std::string_view conversation_id) {
  return !file.is_folder && (file.conversation_id.empty() || unwrapped(file.conversation_id) == conversation_id);
}

// Membership comes first, so an outsider is refused before the parent is looked up.
Result<> filePlace(const App& app, const Querier& db, const FilePlace& place, const Actor& caller) {
  TRY(fileScope(app, db, place.conversation_id, caller));
  return fileParent(app, db, place.parent_id, place.conversation_id, caller);
}

// Looks at ownership and role alone, not at the organisation, so it relies on a file that
// fileAccess has already let through.
bool mayChangeFile(const File& file, const Actor& caller) {
  return file.owner_id == caller.user.id || caller.user.role == "admin";
}

void announceFile(Transaction& tx, const Actor& caller, const File& file) {
  announce(tx, caller, file, file);
}

// Uses the same event type as a change, so clients tell a deletion by its deleted field.
void announceFileDeleted(Transaction& tx, const Actor& caller, const File& file) {
  announce(tx, caller, file, json::object("id", file.id, "deleted", true));
}

}  // namespace parlivox
