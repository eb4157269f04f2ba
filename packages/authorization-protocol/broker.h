// What a secure input broker signs: a form that asks a person for one secret, and each action on that form.
//
// Both are compact JSON with the members in a fixed order, not the canonical form that hosts sign.
#pragma once

#include <string>
#include <string_view>

#include "foundation/record.h"

namespace parlivox::authorization {

inline constexpr std::string_view kBrokerFormLabel = "parlivox/broker-form-create/v1";
inline constexpr std::string_view kBrokerActionLabel = "parlivox/broker-form-action/v1";

// The key that an administrator registered for an agent.
struct Broker {
  std::string org_id;
  std::string agent_id;
  std::string signing_key;
};
BOOST_DESCRIBE_STRUCT(Broker, (), (org_id, agent_id, signing_key))

struct SecureInputMetadata {
  std::string id;
  std::string conversation_id;
  std::string title;
  std::string target;
  std::string purpose;
  std::string public_key;  // what the person's client seals the value for
  std::string signature;

  // Whether it is well formed. Its conversation and signature can only be judged against other records.
  bool valid() const;
};
BOOST_DESCRIBE_STRUCT(SecureInputMetadata, (), (id, conversation_id, title, target, purpose, public_key, signature))

bool verifySecureInputBroker(const Broker& broker, const SecureInputMetadata& form);

// `state` is empty for a claim, and the reported state for a completion.
bool verifySecureInputAction(const Broker& broker, std::string_view signature, std::string_view form_id,
    std::string_view action, std::string_view state);

}  // namespace parlivox::authorization
