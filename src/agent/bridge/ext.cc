// Route group "ext" of the bridge.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void register_ext_routes(Bridge&) {}

}  // namespace orvantis::bridge
