// Mail runs: a host claims one piece of due work at a time, and reports how it went.
#pragma once

#include "mail/binding.h"

namespace parlivox {

// A job that may no longer run is no error of the host's: it is paused, and the next one is looked at.
Result<az::MailWork> mailClaim(const AzCall& call);

Result<az::MailRun> mailComplete(const AzCall& call);

// Gives up on runs that have been out for two minutes. Their mail may or may not have gone, so their jobs are paused.
Result<> expireMailRuns(Transaction& tx);

}  // namespace parlivox
