// The tree of files and folders: listing, creating folders, moving, deleting and copying.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerFileTree(Router& router);

}  // namespace parlivox
