// Who may move an order from which status to which.
//
//   pending -> approved -> running -> completed or failed
//
// An order can be cancelled until it has ended.
#pragma once

#include <string_view>

#include "core/management_notices.h"

namespace parlivox {

// Refuses unless the caller may give the order this status now. Leaves `tx` citing the authority that the change
// rests on.
Result<> authorizeOrderTransition(const App& app, const Querier& tx, const Actor& caller, const ManagementOrder& order,
    std::string_view status);

}  // namespace parlivox
