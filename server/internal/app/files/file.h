// Files and folders as clients see them, and the guards that decide who may see them.
//
// A file is personal, and then seen by its owner alone, or belongs to a conversation, whose members all see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/user.h"
#include "media/file_media.h"

namespace parlivox {

struct File {
  OmitEmpty<std::string> storage_location;  // not in the projection: only the routes that report it set it
  std::string id;
  std::string org_id;
  OmitEmpty<std::string> conversation_id;
  OmitEmpty<std::string> parent_id;
  std::string name;
  bool is_folder = false;
  int64_t size = 0;  // this and the type, the media facts and the expiry are those of the current version
  std::string mime;
  int64_t version = 0;
  std::string owner_id;
  Time created_at;
  OmitNull<FileMedia> media;
  OmitEmpty<bool> expired;
};
BOOST_DESCRIBE_STRUCT(File, (),
    (storage_location, id, org_id, conversation_id, parent_id, name, is_folder, size, mime, version, owner_id,
        created_at, media, expired))

// Statements that give `File` rows. The table is called `f`.
//   selectFiles("WHERE f.id = $1")
//   returningFile("INSERT INTO files AS f (...) VALUES (...)")
std::string selectFiles(std::string_view rest);
std::string returningFile(std::string_view statement);

// Whether the row `v` of file_versions has expired, as an SQL condition that is never NULL.
inline constexpr std::string_view kVersionExpired =
    "(v.expired_at IS NOT NULL OR COALESCE(v.delivery_expires_at <= parlivox_now(), false))";

// Where a file lies. Without a conversation it is personal, and without a parent at the top level.
struct FilePlace {
  std::string conversation_id;
  std::string parent_id;
};
BOOST_DESCRIBE_STRUCT(FilePlace, (), (conversation_id, parent_id))

struct FileFacts {
  std::string name;
  bool is_folder = false;
  int64_t size = 0;
  std::string mime = "application/octet-stream";
  std::optional<FileMedia> media;
};

// Inserts a file or folder of the caller's at version 1. A file needs its version row in the same transaction.
Result<File> insertFile(const Querier& tx, std::string_view id, const FilePlace& place, const Actor& caller,
    const FileFacts& facts);

// One immutable row of file_versions.
struct FileVersion {
  std::string storage_key;
  int64_t size = 0;
  std::string mime;
  std::string content_sha256;  // empty when it was never recorded
  std::optional<FileMedia> media;
  std::string preview_key;  // empty, as are its digest and size, without a preview
  std::string preview_sha256;
  int64_t preview_size = 0;
  bool expired = false;
};
BOOST_DESCRIBE_STRUCT(FileVersion, (),
    (storage_key, size, mime, content_sha256, media, preview_key, preview_sha256, preview_size, expired))

// The version, or the no-rows error. Access is the caller's to check.
Result<FileVersion> fileVersion(const Querier& db, std::string_view file_id, int64_t version);

// As `fileVersion`, for a caller that goes on without it: none when the file has no such version.
Result<std::optional<FileVersion>> findFileVersion(const Querier& db, std::string_view file_id, int64_t version);

// Inserts the row for the version that `file` is at. A deferred statement of `tx`.
void insertFileVersion(Transaction& tx, const File& file, const FileVersion& version);

// A version number given as text, or 400 `invalid_version`.
Result<int64_t> parseFileVersion(std::string_view text);

bool validFileName(std::string_view name);

// 400 `invalid_name`.
Failure invalidFileName();

// 403 unless the caller may use the conversation. An empty one is the personal scope, which everybody has.
Result<> fileScope(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller);

// A file that the caller may see. A missing one, and a personal one of another organisation, is the no-rows error.
// Otherwise the refusal is 403 for a conversation of the caller's organisation, and 404 for everything else.
Result<File> fileAccess(const App& app, const Querier& db, std::string_view file_id, const Actor& caller);

// As `fileAccess`, for a caller that goes on without the file: none when the caller may not see it. An error only
// when that could not be told, such as when the database failed.
Result<std::optional<File>> visibleFile(const App& app, const Querier& db, std::string_view file_id,
    const Actor& caller);

// Fails unless `parent_id` is empty or a folder of that scope which the caller may see.
Result<> fileParent(const App& app, const Querier& db, std::string_view parent_id, std::string_view conversation_id,
    const Actor& caller);

// Whether a message or a task of the conversation may cite the file: no folder, and personal or of that conversation.
bool attachable(const File& file, std::string_view conversation_id);

// `fileScope`, then `fileParent`.
Result<> filePlace(const App& app, const Querier& db, const FilePlace& place, const Actor& caller);

// Whether a caller who sees the file may also move it, delete it and add versions to it.
bool mayChangeFile(const File& file, const Actor& caller);

// Emit `file.updated` to the members of the file's conversation, or to the owner of a personal file.
void announceFile(Transaction& tx, const Actor& caller, const File& file);
void announceFileDeleted(Transaction& tx, const Actor& caller, const File& file);

}  // namespace parlivox
