// The routes through which credential hosts ask for permission and owners give it. See docs/credential-protocol.md.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerAuthorizations(Router& router);
void registerCredentialConnections(Router& router);

}  // namespace parlivox
