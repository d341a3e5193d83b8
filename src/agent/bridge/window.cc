// Opening the page as an interface window.
#include "agent/bridge/bridge.h"

namespace orvantis::bridge {

void schedule_open_window(const std::string&) {}

}  // namespace orvantis::bridge
