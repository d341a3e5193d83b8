// Route group "tasks" of the bridge.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void register_task_routes(Bridge&) {}

}  // namespace orvantis::bridge
