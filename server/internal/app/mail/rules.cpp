/*
 * Stores an owner's approval of a message template for one mail binding, with a daily limit and an
 * expiry, and lets the owner revoke it. Creation takes the present binding, so a later change of
 * connection or host leaves the rule behind and calls for a new one. A rule starts active at
 * revision 1, and revoking it is the one change made to it here.
 */
#include "mail/rules.h"

#include "authorization/audit.h"
#include "authorization/expiry.h"

namespace parlivox {
namespace {

constexpr int64_t kMaxDailyLimit = 100;

struct RuleInput {
  std::string id;
  std::string connection_id;
  // The trailing underscore is needed because template is a C++ keyword.
  az::MailTemplate template_;
  int64_t daily_limit = 0;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(RuleInput, (), (id, connection_id, template_, daily_limit, expires_at))

}  // namespace

Result<az::MailRule> mailCreateRule(const AzCall& call) {
  const auto input = TRY(azDecode<RuleInput>(call));
  if (!call.caller.user.isHuman()) return ownerRequired();
  if (!az::matchesIDPattern(input.id) || !input.template_.valid() || input.daily_limit < 1 ||
      input.daily_limit > kMaxDailyLimit || !mailExpiry(input.expires_at)) {
    return authorizationError(400, "invalid_mail_rule");
  }
  const az::MailBinding binding = TRY(mailBinding(call, input.connection_id));
  // Filled by position, so the values must keep the member order of MailRule. The last two are the
  // state and the revision.
  const az::MailRule rule{binding, input.id, input.template_, input.daily_limit, input.expires_at, "active", 1};

  // Compared as text, so the same instant with another offset is another rule.
  if (const auto stored = TRY(azFind(call.tx, kMailRules, rule.id))) {
    // State and revision are compared too. Posting a revoked rule again under its ID therefore
    // gives 409 and does not revive it.
    if (json::encode(*stored) != json::encode(rule)) return authorizationError(409, "rule_conflict");
    return *stored;
  }
  mailInsert(call.tx, kMailRules, rule);
  TRY(azAudit(call, rule.owner_id, rule.id, "mail_rule_approved"));
  return rule;
}

Result<az::MailRule> mailRuleRevoke(const AzCall& call) {
  const auto input = TRY(azDecode<ExpectedRevision>(call));
  az::MailRule rule = TRY(azLoad(call.tx, kMailRules, call.pathID()));
  TRY(requireOwner(call, rule.owner_id));
  // Repeating a revocation succeeds whatever revision is given, and writes no second audit entry.
  if (rule.state == "revoked") return rule;
  if (input.expected_revision != rule.revision) return revisionConflict();

  rule.state = "revoked";
  // Jobs noted the revision they were created under. Raising it, from 1 to 2 for a rule made here,
  // also makes an expected_revision of 1 outdated.
  ++rule.revision;
  azSave(call.tx, kMailRules, rule);
  TRY(azAudit(call, rule.owner_id, rule.id, "mail_rule_revoked"));
  return rule;
}

}  // namespace parlivox
