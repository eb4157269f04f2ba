/*
 * Puts the routes for model prices, token receipts, usage snapshots and weekly quotas on the one
 * router it is given.
 */
#include "usage/routes.h"

#include "usage/prices.h"
#include "usage/quotas.h"
#include "usage/receipts.h"
#include "usage/snapshot.h"

namespace parlivox {

void registerWeeklyUsage(Router& authenticated) {
  registerModelPrices(authenticated);
  registerUsageReceipts(authenticated);
  registerUsageSnapshot(authenticated);
  registerWeeklyQuotas(authenticated);
}

}  // namespace parlivox
