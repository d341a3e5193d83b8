// Route group "info" of the bridge.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void register_info_routes(Bridge&) {}

}  // namespace orvantis::bridge
