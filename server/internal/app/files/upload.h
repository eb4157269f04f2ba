// Uploads of new files and new versions, and what became of those that were given a request identifier.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerUploads(Router& router);

}  // namespace parlivox
