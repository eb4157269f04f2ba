/*
 * Holds the limits and state changes of mail work. Templates and queries are checked before use, a
 * job is compared with the rule that permits it, and a reported outcome is matched to its job with
 * `validFor`. `finish` checks nothing itself, so that match belongs before it.
 */
#include "authorization-protocol/mail.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "foundation/text.h"

namespace parlivox::authorization {
namespace {

constexpr size_t kMaxMailboxBytes = 254;
constexpr size_t kMaxRecipients = 10;
constexpr size_t kMaxSubjectBytes = 200;
constexpr size_t kMaxBodyBytes = 8000;
constexpr auto kLongestSearch = std::chrono::days(366);
constexpr int64_t kMaxItems = 20;
constexpr size_t kMaxDateBytes = 40;
constexpr int64_t kMaxAttachments = 10'000;

// A line break in a header would let the text add headers, or commands, of its own.
bool oneLine(std::string_view text, size_t maximum) {
  return text.size() <= maximum && text.find_first_of("\r\n") == std::string_view::npos && !hasNUL(text);
}

// RFC 5322, with the UTF-8 of RFC 6532.
bool isAtomCharacter(unsigned char c) {
  // The parameter is unsigned because `isalnum` is undefined for negative values, which bytes of
  // UTF-8 would be as a signed char.
  return c >= 0x80 || std::isalnum(c) != 0 || std::string_view("!#$%&'*+-/=?^_`{|}~").contains(static_cast<char>(c));
}

// Each piece between dots must have characters, so a leading, trailing or doubled dot fails
// through its empty atom.
bool isDotAtom(std::string_view text) {
  const auto is_atom = [](std::string_view atom) {
    return !atom.empty() && std::ranges::all_of(atom, isAtomCharacter);
  };
  return !text.empty() && std::ranges::all_of(split(text, '.'), is_atom);
}

std::optional<Time> parseDay(std::string_view date) {
  return Time::parse(concat(date, "T00:00:00Z"));
}

bool validItem(const MailItem& item) {
  return item.uid != 0 && item.date.size() <= kMaxDateBytes && item.attachment_count >= 0 &&
         item.attachment_count <= kMaxAttachments;
}

}  // namespace

bool validMailbox(std::string_view text) {
  // Splitting at the first @ is enough: a second one lands in the domain, where it is no atom
  // character.
  const size_t at = text.find('@');
  return at != std::string_view::npos && text.size() <= kMaxMailboxBytes && validUTF8(text) &&
         isDotAtom(text.substr(0, at)) && isDotAtom(text.substr(at + 1));
}

bool MailTemplate::valid() const {
  if (to.empty() || to.size() > kMaxRecipients) return false;
  if (subject.empty() || !oneLine(subject, kMaxSubjectBytes)) return false;
  if (body.empty() || body.size() > kMaxBodyBytes || hasNUL(body)) return false;
  std::set<std::string> seen;
  // `insert` reports false for a mailbox already seen; lower-casing makes two that differ only in
  // case count as duplicates.
  return std::ranges::all_of(to,
      [&](const std::string& mailbox) { return validMailbox(mailbox) && seen.insert(toLower(mailbox)).second; });
}

bool MailQuery::valid(std::string_view action) const {
  const auto first = parseDay(since);
  const auto end = parseDay(before);
  // `before` must be later than `since`, so a single day is asked for with the following day as
  // its end. A span of exactly 366 days still passes.
  if (!first || !end || *end <= *first || *end - *first > kLongestSearch) return false;
  if (limit < 1 || limit > kMaxItems || !oneLine(from, kMaxMailboxBytes) || !oneLine(subject, kMaxSubjectBytes))
    return false;
  // A date range alone is not enough; a sender or subject must narrow the query.
  if (from.empty() && subject.empty()) return false;
  // A search may not name a message, whereas a read must name exactly one, by both numbers and
  // with a limit of 1.
  if (action == kMailSearch) return uid == 0 && uid_validity == 0;
  return action == kMailRead && uid != 0 && uid_validity != 0 && limit == 1;
}

// The rule must still have the revision the job was made under, so changing a rule's revision
// withdraws its cover from older jobs. At the very moment of expiry the cover is gone.
bool MailJob::coveredBy(const MailRule& rule, Time now) const {
  return rule.binding() == binding() && rule.revision == rule_revision && rule.state == "active" &&
         now < rule.expires_at;
}

void MailJob::moveTo(std::string_view next_state, std::string_view why) {
  state = std::string(next_state);
  reason = why;
  ++revision;
}

// Each state allows its own result codes, and success reads "smtp_accepted" for a sending job but
// "ok" for others. A sending job may return no items, the rest up to 20.
bool MailOutcome::validFor(const MailJob& job) const {
  const bool known = (state == "succeeded" && result_code == (job.sends() ? "smtp_accepted" : "ok")) ||
                     (state == "failed" && oneOf(result_code, {"reauth_required", "unavailable"})) ||
                     (state == "unknown" && result_code == "unknown");
  return known && std::ssize(items) <= (job.sends() ? 0 : kMaxItems) && std::ranges::all_of(items, validItem);
}

void MailRun::finish(MailOutcome outcome, Time now) {
  state = std::move(outcome.state);
  result_code = std::move(outcome.result_code);
  items = std::move(outcome.items);
  completed_at = now;
}

}  // namespace parlivox::authorization
