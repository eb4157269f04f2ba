// The public site of an installation. Everything but the client packages is compiled into the program.
#pragma once

#include "core/handler.h"

namespace parlivox {

// The landing page, the agent manuals, the feedback forum and the administration console.
void registerPages(Router& open);

// The client packages and manifests that the operator puts in the download directory.
void registerDownloads(Router& open);

// The machine-readable description of the installation.
void registerDiscovery(Router& open);

// The release history, as a page and as JSON.
void registerReleases(Router& open);

// The employee guidelines, as public text and with the caller's place in its organisation.
void registerGuidelines(Router& open, Router& authenticated);

}  // namespace parlivox
