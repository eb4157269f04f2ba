// The routes of assignments, by the stage of life that they serve. See assignment.h for the whole.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerAssignmentViews(Router& router);

// Creating, and the target's acceptance.
void registerAssignmentCreation(Router& router);

void registerAssignmentApproval(Router& router);
void registerAssignmentJoining(Router& router);
void registerAssignmentRevocation(Router& router);

}  // namespace parlivox
