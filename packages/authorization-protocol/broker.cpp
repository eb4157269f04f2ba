/*
 * Rebuilds the JSON document that a broker signed, from the registered broker and the received
 * values, and checks the signature against the broker's key.
 */
#include "authorization-protocol/broker.h"

#include "authorization-protocol/encoding.h"
#include "authorization-protocol/form.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace parlivox::authorization {

bool SecureInputMetadata::valid() const {
  return matchesIDPattern(id) && clean(title, kMaxFormTitleBytes) && clean(target, kMaxFormTextBytes) &&
         clean(purpose, kMaxFormTextBytes) && encodedSize(public_key, kPublicKeyBytes, kPublicKeyBytes);
}

bool verifySecureInputBroker(const Broker& broker, const SecureInputMetadata& form) {
  // A signature cannot cover itself, so the signed document holds the form with this member empty.
  SecureInputMetadata unsigned_form = form;
  unsigned_form.signature.clear();
  const json::Raw document = json::object("domain", kBrokerFormLabel, "org_id", broker.org_id, "agent_id",
      broker.agent_id, "request", unsigned_form);
  return verify(broker.signing_key, form.signature, document.text);
}

bool verifySecureInputAction(const Broker& broker, std::string_view signature, std::string_view form_id,
    std::string_view action, std::string_view state) {
  // The organisation and agent come from the registered broker, not from the request, so a
  // signature made under another identity fails. Member order is part of the signed bytes.
  const json::Raw document = json::object("domain", kBrokerActionLabel, "org_id", broker.org_id, "agent_id",
      broker.agent_id, "id", form_id, "action", action, "state", state);
  return verify(broker.signing_key, signature, document.text);
}

}  // namespace parlivox::authorization
