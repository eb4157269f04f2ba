// The basic conduct that every digital employee is given. Text and digest always follow the embedded EMPLOYEE.md.
#pragma once

#include "core/config.h"
#include "foundation/json.h"

namespace parlivox {

// The entry of the discovery document.
json::Raw employeeGuidelinesMetadata(const Config& config);

}  // namespace parlivox
