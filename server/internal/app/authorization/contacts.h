// Credential contacts: an administrator lets a person of another organisation talk to one of its agents for a while.
// That opens a management conversation (core/authority.h) and confers no other authority.
#pragma once

#include "authorization/frame.h"

namespace parlivox {

void registerCredentialContacts(Router& router);

}  // namespace parlivox
