#include "calls/expiry.h"

#include "core/transaction.h"

namespace parlivox {

Result<> expireCalls(App&, Transaction&) {
  return {};
}

Result<> refreshAudioSessions(App& app, const Context& context) {
  auto tx = TRY(begin(app, context));
  TRY(expireCalls(app, tx));
  return tx.commit();
}

}  // namespace parlivox
