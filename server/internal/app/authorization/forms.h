// Credential forms: the host signs one, the owner checks it and submits a sealed envelope, and the host takes that
// out exactly once. They share the table `secure_inputs` with the forms that brokers sign.
#pragma once

#include <string_view>

#include "authorization-protocol/form.h"
#include "authorization/frame.h"

namespace parlivox {

// Whether the agent has as many live forms as it may have, of both kinds together.
Result<bool> atFormLimit(const Querier& tx, std::string_view agent_id);

// Shows a new form of either kind to the owner, as a chat message of the agent.
Result<> announceForm(Transaction& tx, std::string_view org_id, std::string_view conversation_id,
                      std::string_view agent_id, std::string_view form_id, json::Raw body);

Result<json::Raw> azCreateForm(const AzCall& call);

// Reads the form, or applies the action in the path to it.
Result<json::Object> azFormAction(const AzCall& call);

// Tells the owner which paired host an open form comes from, or refuses to vouch for it.
Result<json::Raw> azFormTrust(const AzCall& call);

}  // namespace parlivox
