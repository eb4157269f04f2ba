// Whether agents can read attached files and see images, as their hosts declare it.
//
// A declaration counts only while the runtime that made it holds the live auto-reply lease, on the same device and
// instance, so a host that has gone leaves no claim behind.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerAttachmentCapabilities(Router& router);

}  // namespace parlivox
