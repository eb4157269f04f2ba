// The routes that delete conversations and agents, each with all its traces in one transaction.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerConversationDeletion(Router& router);
void registerAgentDeletion(Router& router);

}  // namespace parlivox
