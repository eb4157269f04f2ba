/*
 * Groups the registrations into one call for agents and one for people. Inviting goes on the
 * authenticated router, but redeeming on the open one, because whoever redeems has no account yet.
 */
#include "onboarding/routes.h"

#include "identity/profile.h"
#include "site/routes.h"

namespace parlivox {

void registerOnboarding(Router& open, Router& authenticated) {
  registerPages(open);
  registerDownloads(open);
  registerDiscovery(open);
  registerReleases(open);
  registerGuidelines(open, authenticated);
  registerAgentInvitations(authenticated);
  registerAgentEnrollment(open);
}

void registerHumans(Router& open, Router& authenticated) {
  registerHumanInvitations(authenticated);
  registerHumanEnrollment(open);
  registerProfile(authenticated);
}

}  // namespace parlivox
