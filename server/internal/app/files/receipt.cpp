/*
 * Finds and records upload receipts by owner and request id, and builds the digest that tells a
 * true repeat from a reused id. The digest hashes the request's facts joined by bars, with the
 * free texts quoted first. Stored digests are compared with new ones, so a change to any escaping
 * rule here would make old receipts conflict.
 */
#include "files/receipt.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t value) {
  // The first letter is the major category: "Lu" gives L and passes, while the no-break space is
  // "Zs" and gets escaped.
  const char major_category = utf8proc_category_string(static_cast<utf8proc_int32_t>(value))[0];
  return value == ' ' || std::string_view("LMNPS").contains(major_category);
}

// `bytes` are those that encode the code point.
std::string escape(const CodePoint& point, std::string_view bytes) {
  constexpr std::string_view kNamed = "\a\b\f\n\r\t\v\"\\";
  constexpr std::string_view kNames = "abfnrtv\"\\";
  // The two tables run in parallel: a newline is at index 3 of the first, and index 3 of the
  // second is `n`.
  if (const size_t at = kNamed.find(bytes); bytes.size() == 1 && at != std::string_view::npos) {
    return concat("\\", kNames[at]);
  }
  if (point.valid() && isPrintable(point.value)) return std::string(bytes);
  if (bytes.size() == 1) return fmt::format("\\x{:02x}", static_cast<uint8_t>(bytes.front()));
  const uint32_t value = point.value;
  return value <= 0xFFFF ? fmt::format("\\u{:04x}", value) : fmt::format("\\U{:08x}", value);
}

}  // namespace

Result<std::optional<UploadReceipt>> findUploadReceipt(const Querier& db, const Actor& caller,
    std::string_view request_id) {
  return db.optional<UploadReceipt>(R"sql(
      SELECT conversation_id, file_id, request_sha256 FROM file_upload_requests
      WHERE owner_id = $1 AND request_id = $2)sql",
      caller.user.id, request_id);
}

void recordUploadReceipt(Transaction& tx, const Actor& caller, std::string_view request_id, const File& file,
    std::string_view request_sha256) {
  tx.defer(R"sql(
      INSERT INTO file_upload_requests (owner_id, request_id, conversation_id, file_id, request_sha256)
      VALUES ($1, $2, $3, $4, $5))sql",
      caller.user.id, request_id, file.conversation_id, file.id, request_sha256);
}

std::string uploadRequestDigest(std::string_view conversation_id, std::string_view name, std::string_view kind,
    int64_t size, std::string_view content_sha256) {
  // Quotes inside a text are escaped, so a bar in a file name cannot pass for a separator.
  return hash(fmt::format("{}|{}|{}|{}|{}", quoteForDigest(conversation_id), quoteForDigest(name), quoteForDigest(kind),
      size, content_sha256));
}

std::string quoteForDigest(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const CodePoint point = firstCodePoint(text);
    quoted += escape(point, text.substr(0, point.bytes));
    text.remove_prefix(point.bytes);
  }
  return quoted + '"';
}

}  // namespace parlivox
