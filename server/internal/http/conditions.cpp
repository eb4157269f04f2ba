/*
 * Decides from a request's conditional headers whether to send the content, report it unchanged or
 * refuse. Entity tags take precedence over dates, and a date that cannot be read or compared
 * leaves its condition without effect.
 */
#include "http/conditions.h"

#include "http/date.h"

namespace parlivox::http {
namespace {

enum class Comparison { strong, weak };

// Tags may hold commas, so the list is read from quote to quote.
bool listMatches(std::string_view list, std::string_view etag, Comparison comparison) {
  // Each round takes one tag, and an exhausted list fails the quote check. Given `"a,b", W/"c"`
  // and the current tag `"c"`, the first round removes `"a,b"` whole; the second matches in a weak
  // comparison but not in a strong one.
  for (;;) {
    list.remove_prefix(std::min(list.find_first_not_of(" \t,"), list.size()));
    if (list.starts_with('*')) return true;

    const bool weak = list.starts_with("W/");
    if (weak) list.remove_prefix(2);
    const size_t closing = list.find('"', 1);
    if (!list.starts_with('"') || closing == std::string_view::npos) return false;

    if (list.substr(0, closing + 1) == etag && (!weak || comparison == Comparison::weak)) return true;
    list.remove_prefix(closing + 1);
  }
}

// Nothing when there is no date to compare, or none to compare it with.
std::optional<bool> modifiedSince(std::string_view date, const Validators& current) {
  const auto since = parseDate(date);
  if (!since || !current.modified) return std::nullopt;
  return *current.modified > *since;
}

}  // namespace

Precondition evaluatePreconditions(const Headers& request, const Validators& current) {
  const std::string_view expected = request.get("If-Match");
  // The date counts only when If-Match is absent.
  const bool changed = expected.empty() ? modifiedSince(request.get("If-Unmodified-Since"), current).value_or(false)
                                        : !listMatches(expected, current.etag, Comparison::strong);
  if (changed) return Precondition::failed;

  const std::string_view cached = request.get("If-None-Match");
  const bool stale = cached.empty() ? modifiedSince(request.get("If-Modified-Since"), current).value_or(true)
                                    : !listMatches(cached, current.etag, Comparison::weak);
  return stale ? Precondition::met : Precondition::not_modified;
}

bool rangeApplies(const Headers& request, const Validators& current) {
  const std::string_view validator = request.get("If-Range");
  if (validator.empty() || validator == current.etag) return true;
  // Dates must be equal, not merely later. The first test keeps an unreadable date from matching a
  // missing modification time, as two empty optionals are equal.
  return current.modified && parseDate(validator) == current.modified;
}

}  // namespace parlivox::http
