// Mail rules: the messages that an owner allows to be sent.
#pragma once

#include "mail/binding.h"

namespace parlivox {

Result<az::MailRule> mailCreateRule(const AzCall& call);

// Changes no job. One that sends under the rule is paused at its next claim.
Result<az::MailRule> mailRuleRevoke(const AzCall& call);

}  // namespace parlivox
