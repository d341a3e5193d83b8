// Listening sockets of a process group on Windows: not looked up here (the TCP table
// names processes, the job of a child would have to be walked for them), so the
// caller reads the program's own output instead.
#include "platform/platform.h"

namespace orvantis::platform {

std::optional<std::vector<Listener>> listening_in_group(long) { return std::nullopt; }

}  // namespace orvantis::platform
