/*
 * Takes a snapshot of a connection and its host as a mail binding, and later tells whether that
 * snapshot still holds. Rules and jobs keep the snapshot; creating, resuming and claiming work
 * bring it back to mailCheckBinding, which loads the present rows and compares. A binding passes
 * if nothing in it has changed, the connection is usable for mail, and owner, agent and caller
 * still belong to the conversation.
 */
#include "mail/binding.h"

#include "authorization/connections.h"
#include "authorization/hosts.h"
#include "authorization/sessions.h"
#include "core/membership.h"

namespace parlivox {
namespace {

// Only config_version comes from the host. The key version is the connection's, so a host with
// another key does not show up as a changed binding; usableForMail compares the two.
az::MailBinding bindingOf(const az::Connection& connection, const az::Host& host) {
  return {
      .org_id = connection.org_id,
      .owner_id = connection.owner_id,
      .agent_id = connection.agent_id,
      .host_id = connection.host_id,
      .key_version = connection.key_version,
      .config_version = host.config_version,
      .connection_id = connection.id,
      .credential_version = connection.credential_version,
      .conversation_id = connection.conversation_id,
  };
}

bool usableForMail(const az::Connection& connection, const az::Host& host) {
  return !host.revoked && host.agent_id == connection.agent_id && host.key_version == connection.key_version &&
         host.capabilities.holdsCredentials() && connection.state == "active" && connection.saved &&
         connection.provider == "imap";
}

// Owner and agent are checked as a pair first, then the caller. Both refusals are the same, so the
// reply does not tell which membership is lacking.
Result<> requireConversation(const AzCall& call, const az::MailBinding& binding) {
  const bool together = TRY(bothStillMembers(call.tx, binding.conversation_id, binding.owner_id, binding.agent_id));
  if (!together) return authorizationForbidden();
  return member(call.app, call.tx, binding.conversation_id, call.caller, authorizationForbidden());
}

}  // namespace

Failure revisionConflict() {
  return authorizationError(409, "revision_conflict");
}

Result<az::MailBinding> mailBinding(const AzCall& call, std::string_view connection_id) {
  const az::Connection connection = TRY(azConnection(call, connection_id));
  // The check below loads both rows again. For a binding just built, what it adds is the usability
  // and membership tests.
  az::MailBinding binding = bindingOf(connection, TRY(azLoad(call.tx, kCredentialHosts, connection.host_id)));
  TRY(mailCheckBinding(call, binding));
  return binding;
}

Result<> mailCheckBinding(const AzCall& call, const az::MailBinding& binding) {
  const az::Connection connection = TRY(azConnection(call, binding.connection_id));
  const az::Host host = TRY(azLoad(call.tx, kCredentialHosts, binding.host_id));
  // For example, a binding taken at config_version 3 stops matching once the host is at 4, and
  // gives 409 even if the connection still works.
  if (bindingOf(connection, host) != binding || !usableForMail(connection, host)) {
    return authorizationError(409, "mail_binding_changed");
  }
  return requireConversation(call, binding);
}

Result<bool> runPending(const Querier& tx, const az::MailJob& job) {
  // A job that has not run yet has no run to look up.
  if (job.last_run_id.empty()) return false;
  return TRY(azLoad(tx, kMailRuns, job.last_run_id)).running();
}

}  // namespace parlivox
