// The routes of messages, all under /v1/conversations/{id}.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerSending(Router& router);
void registerMessageHistory(Router& router);
void registerCardActions(Router& router);
void registerReceipts(Router& router);
void registerForwarding(Router& router);
void registerMergedForwarding(Router& router);

}  // namespace parlivox
