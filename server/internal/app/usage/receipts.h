// The receipts in which agents report the model tokens that they have spent.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerUsageReceipts(Router& authenticated);

}  // namespace parlivox
