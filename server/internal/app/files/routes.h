// The routes of files and folders.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerFiles(Router& router);

}  // namespace parlivox
