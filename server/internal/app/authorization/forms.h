// Credential forms: the host signs one, the owner checks it and submits a sealed envelope, and the host takes that
// out exactly once. They share the table `secure_inputs` with the forms that brokers sign.
#pragma once

#include <string_view>

#include "authorization-protocol/form.h"
#include "authorization/frame.h"

namespace parlivox {

// What forms of both kinds keep.
struct FormRow {
  json::Raw metadata;
  std::string state;
  std::optional<az::Envelope> envelope;  // held only while the form is submitted
  Time expires_at;

  bool unclaimed() const { return state == "pending" || state == "submitted"; }

  void moveTo(std::string_view next_state) {
    state = next_state;
    envelope.reset();
  }
};
BOOST_DESCRIBE_STRUCT(FormRow, (), (metadata, state, envelope, expires_at))

// Stores the state and the envelope. A deferred statement.
void saveForm(Transaction& tx, std::string_view id, const FormRow& row);

void announceFormState(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view id,
    std::string_view state);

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
