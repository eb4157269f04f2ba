// An organisation's model prices, kept as revisions that never change.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerModelPrices(Router& authenticated);

}  // namespace parlivox
