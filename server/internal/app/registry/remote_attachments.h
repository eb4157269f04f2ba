// What the remote attachment service asks of the server. The server keeps an ordinary file record for a remote blob,
// but never its bytes, and delivers it for at most seven days from its first registration.
#pragma once

#include <string>
#include <vector>

#include "core/handler.h"

namespace parlivox {

// Who may register remote blobs.
struct RegistrationPolicy {
  std::vector<std::string> enabled_conversations;  // every member of these
  std::vector<std::string> uploader_agents;        // these, in every conversation of theirs
};

// Says in X-Attachment-Access whether the caller may upload to the conversation or has anything to read there.
Result<Response> probeAttachmentRoute(const RegistrationPolicy& policy, App& app, Request& request);

// Makes a stored blob a new file of a conversation. A repeat gives the same file.
Result<Response> registerRemoteAttachment(const RegistrationPolicy& policy, App& app, Request& request);

// The blob behind one version of a file.
Result<Response> remoteAttachmentVersion(App& app, Request& request);

// Whether any version still needs a blob. It has no caller but the service.
Result<Response> remoteAttachmentState(App& app, Request& request);

}  // namespace parlivox
