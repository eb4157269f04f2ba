// Upload receipts, which let a client repeat a request without storing a second file. A receipt outlives its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/file.h"

namespace parlivox {

struct UploadReceipt {
  std::string conversation_id;
  std::string file_id;
  std::string request_sha256;
};
BOOST_DESCRIBE_STRUCT(UploadReceipt, (), (conversation_id, file_id, request_sha256))

Result<std::optional<UploadReceipt>> findUploadReceipt(const Querier& db, const Actor& caller,
    std::string_view request_id);

// A deferred statement of `tx`.
void recordUploadReceipt(Transaction& tx, const Actor& caller, std::string_view request_id, const File& file,
    std::string_view request_sha256);

// Whether a receipt's file is still what was uploaded.
inline bool unchangedSinceUpload(const File& file) {
  return file.version == 1 && !file.expired;
}

// What tells a repeated request from another one. Digests are stored, so their form must never change.
// `kind` is an upload's media kind, or the media type of a remote attachment.
std::string uploadRequestDigest(std::string_view conversation_id, std::string_view name, std::string_view kind,
    int64_t size, std::string_view content_sha256);

// A text as the digest holds it: in double quotes, with backslash escapes for all that is not printable.
std::string quoteForDigest(std::string_view text);

}  // namespace parlivox
