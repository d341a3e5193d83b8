// Route group "account" of the bridge.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void register_account_routes(Bridge&) {}

}  // namespace orvantis::bridge
