// Executions: a host claims an approved request before it acts, exactly once, and reports the outcome afterwards.
#pragma once

#include "authorization-protocol/permission.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::Execution> kAuthorizationExecutions{"authorization_executions"};

struct ExecutionClaim {
  az::Execution execution;
  bool execute = false;  // true only in the answer to the claim that created the execution
};
BOOST_DESCRIBE_STRUCT(ExecutionClaim, (), (execution, execute))

Result<ExecutionClaim> azClaim(const AzCall& call);
Result<az::Execution> azExecution(const AzCall& call);
Result<az::Execution> azComplete(const AzCall& call);

}  // namespace parlivox
