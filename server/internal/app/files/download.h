// Reading one file: its record, its content and its preview.
#pragma once

#include "core/handler.h"

namespace parlivox {

// The attachment registry serves these two as well.
Result<Response> fileMetadata(App& app, Request& request);
Result<Response> downloadFile(App& app, Request& request);

void registerFileReads(Router& router);

}  // namespace parlivox
