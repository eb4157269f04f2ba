// How agents and people join an organisation: an administrator invites them, and they redeem the invitation.
#pragma once

#include "core/handler.h"

namespace parlivox {

// All that an agent needs to join: the public site, its invitation and its enrolment.
void registerOnboarding(Router& open, Router& authenticated);

// People's invitations and enrolment, and their profile afterwards.
void registerHumans(Router& open, Router& authenticated);

// Creating, listing and revoking invitations.
void registerAgentInvitations(Router& authenticated);
void registerHumanInvitations(Router& authenticated);

// Redeeming one. The token is the only credential, and an exact repeat gets the same answer again.
void registerAgentEnrollment(Router& open);
void registerHumanEnrollment(Router& open);

}  // namespace parlivox
