/*
 * Gathers the management API behind one call, which hands the same router to each area in turn; a
 * new area needs its own call here.
 */
#include "management/routes.h"

#include "management/accounts.h"
#include "management/grants.h"
#include "management/hosts.h"
#include "management/listings.h"
#include "management/orders.h"
#include "management/tiers.h"

namespace parlivox {

void registerManagement(Router& authenticated) {
  registerManagementListings(authenticated);
  registerManagementGrants(authenticated);
  registerManagementHosts(authenticated);
  registerEmployeeTiers(authenticated);
  registerManagementOrders(authenticated);
  registerAccountAdministration(authenticated);
}

}  // namespace parlivox
