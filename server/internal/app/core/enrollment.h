// What the ways of making a new member share.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"

namespace parlivox {

inline constexpr size_t kMaxUsernameBytes = 100;
inline constexpr size_t kMaxDisplayNameBytes = 200;
inline constexpr size_t kMaxMachineNameBytes = 200;
inline constexpr size_t kMaxInstanceIDBytes = 150;

// Whether a client's enrolment secret is long enough to carry 256 bits.
bool validEnrollmentID(std::string_view id);

// An agent token that can be derived again, so that a repeated request gets the same one although none is stored.
std::string enrolledCredential(std::string_view key, std::string_view suffix);

// Refuses with 403 `invalid_department` unless the department is empty or one of the organisation's.
Result<> validateDepartment(const Querier& db, std::string_view org_id, std::string_view department_id);

}  // namespace parlivox
