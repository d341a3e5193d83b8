// Route group "files" of the bridge.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void register_file_routes(Bridge&) {}

}  // namespace orvantis::bridge
