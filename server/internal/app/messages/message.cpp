#include "messages/message.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// The SQLSTATE class of a value that the database could not read, such as a body that is not JSON.
constexpr std::string_view kDataException = "22";

// Well beyond what a double can hold.
constexpr int64_t kMaxExponent = 999;

// The most digits after the point that the database keeps of a number, however it was written.
constexpr int64_t kMaxScale = 16383;

// All exponents of a text together, which is about how many bytes longer the database makes it.
constexpr int64_t kExponentAllowance = 65536;

bool chargeNumber(std::string_view number, int64_t& allowance) {
  const size_t mark = std::min(number.find_first_of("eE"), number.size());
  const size_t point = number.find('.');
  const auto fraction = static_cast<int64_t>(point < mark ? mark - point - 1 : 0);
  if (mark == number.size()) return fraction <= kMaxScale;
  const auto exponent = parseInteger(number.substr(mark + 1));
  if (!exponent || *exponent < -kMaxExponent || *exponent > kMaxExponent || fraction - *exponent > kMaxScale) {
    return false;
  }
  allowance -= std::abs(*exponent);
  return allowance >= 0;
}

// No text of the database holds NUL, nor does any jsonb string.
bool storableValue(json::Reader& in, int64_t& allowance) {
  std::string_view literal;
  std::string text;
  switch (in.peek()) {
    case json::Type::object:
      return in.object([&](const std::string& key) { return !hasNUL(key) && storableValue(in, allowance); });
    case json::Type::array:
      return in.array([&] { return storableValue(in, allowance); });
    case json::Type::number:
      return in.number(literal) && chargeNumber(literal, allowance);
    case json::Type::string:
      return in.string(text) && !hasNUL(text);
    default:
      return in.raw(literal);
  }
}

}  // namespace

// Versions are compared as text: a text message may carry any "file_version", and a failing cast would break every
// page of history that holds it.
std::string selectMessages(std::string_view rest) {
  static const std::string projection = concat(R"sql(
      SELECT m.id, m.conversation_id, m.seq, m.sender_id,
             sender.display_name AS sender_name, sender.kind AS sender_kind,
             m.client_message_id, m.kind, m.reply_to, m.created_at, m.forwarded_from,
             CASE WHEN server.holds_body THEN m.body ELSE '{}' END AS body,
             NOT server.holds_body AS local_only,
             (SELECT v.expired_at IS NOT NULL OR v.delivery_expires_at <= parlivox_now()
              FROM files f JOIN file_versions v ON v.file_id = f.id
              WHERE f.id = m.body ->> 'file_id'
                AND v.version::text = COALESCE(NULLIF(m.body ->> 'file_version', ''), f.version::text)) AS expired
      FROM messages m
      JOIN users sender ON sender.id = m.sender_id
      CROSS JOIN LATERAL (SELECT )sql",
      kBodyHeld, ") AS server (holds_body) ");
  return concat(projection, rest);
}

std::string canonical(std::string_view text, json::Numbers numbers) {
  json::Reader in(text);
  auto normal = json::normalize(in, numbers);
  return normal && in.atEnd() ? *std::move(normal) : "";
}

bool storableJSON(std::string_view text) {
  json::Reader in(text);
  int64_t allowance = kExponentAllowance;
  return storableValue(in, allowance) && in.atEnd();
}

// The digest is taken over the database's own rendering of the body, as it was when the message was stored.
Result<bool> restoreHistoryBody(const Querier& db, std::string_view message_id, std::string_view body) {
  if (!storableJSON(body)) return false;
  static const std::string genuine = concat(R"sql(
      SELECT FROM messages m
      WHERE m.id = $1
        AND (m.body_digest = encode(sha256(convert_to($2::jsonb::text, 'UTF8')), 'hex')
             OR m.body = $2::jsonb AND )sql",
      kBodyHeld, ")");
  auto found = db.exists(genuine, message_id, body);
  if (!found && found.error().faulted() && found.error().code.starts_with(kDataException)) return false;
  return found;
}

Result<Message> storeServerMessage(Transaction& tx, const ServerMessage& draft) {
  const std::string id = newID();
  tx.defer(R"sql(
      WITH advanced AS (UPDATE conversations SET seq = seq + 1 WHERE id = $2 RETURNING id, seq)
      INSERT INTO messages (id, conversation_id, seq, sender_id, client_message_id, kind, body, created_at)
      SELECT $1, advanced.id, advanced.seq, $3, $4, $5, $6, COALESCE($7, parlivox_now()) FROM advanced)sql",
      id, draft.conversation_id, draft.sender_id, draft.client_message_id, draft.kind, draft.body, draft.created_at);
  auto message = TRY(tx.one<Message>(selectMessages("WHERE m.id = $1"), id));
  message.body = draft.body;  // as written, not in the database's key order
  return message;
}

}  // namespace parlivox
