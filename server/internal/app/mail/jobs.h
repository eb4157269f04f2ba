// Mail jobs: a search or a send that repeats, as its owner creates, pauses, resumes and cancels it.
#pragma once

#include "mail/binding.h"

namespace parlivox {

Result<az::MailJob> mailCreateJob(const AzCall& call);
Result<az::MailJob> mailJobAction(const AzCall& call);

}  // namespace parlivox
