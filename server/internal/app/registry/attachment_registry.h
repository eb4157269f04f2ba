// The handler tree for the remote attachment service, which stores blobs itself and registers them here as files.
//
// The server does not mount it. A hosting process may, on a listener of its own and with a key of its own.
#pragma once

#include <string>

#include "http/message.h"
#include "registry/remote_attachments.h"

namespace parlivox {

// Fails unless the service key has at least 32 bytes. `app` must outlive the service.
Result<http::Service> attachmentRegistry(App& app, std::string service_key, const RegistrationPolicy& policy);

}  // namespace parlivox
