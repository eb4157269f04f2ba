// The routes by which organisations are made and their people arranged.
#pragma once

#include "core/handler.h"

namespace parlivox {

// A person logs in to one member, the account, and may hold a passwordless seat in each further organisation.
// These list, create and switch organisations, and link an account into one.
void registerSeats(Router& router);

void registerRoles(Router& router);
void registerDepartments(Router& router);
void registerManagers(Router& router);

// Which software an agent runs on. It is for administrators only, and never part of a `User` or an event.
void registerRuntimeMetadata(Router& router);

}  // namespace parlivox
