// What rules, jobs and runs share: their tables, and the binding that ties them to one connection as it was approved.
#pragma once

#include <string_view>

#include "authorization-protocol/mail.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::MailRule> kMailRules{"mail_rules"};
inline constexpr DocumentTable<az::MailJob> kMailJobs{"mail_jobs"};
inline constexpr DocumentTable<az::MailRun> kMailRuns{"mail_runs"};

// The body of an owner's action on a rule or a job.
struct ExpectedRevision {
  int64_t expected_revision = 0;
};
BOOST_DESCRIBE_STRUCT(ExpectedRevision, (), (expected_revision))

Failure revisionConflict();

// The present binding of one of the caller's connections, which must be usable for mail.
Result<az::MailBinding> mailBinding(const AzCall& call, std::string_view connection_id);

// Refuses unless the binding still describes a usable mail connection of the caller's.
Result<> mailCheckBinding(const AzCall& call, const az::MailBinding& binding);

// Whether the host still has the job's last run.
Result<bool> runPending(const Querier& tx, const az::MailJob& job);

// Stores a new rule or job. A deferred statement.
template <class T>
void mailInsert(Transaction& tx, DocumentTable<T> table, const T& document) {
  tx.defer(concat("INSERT INTO ", table.name, " (id, owner_id, host_id, data) VALUES ($1, $2, $3, $4)"), document.id,
      document.owner_id, document.host_id, document);
}

}  // namespace parlivox
