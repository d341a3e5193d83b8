// Listening sockets of a process group on the portable layer: macOS and the other
// POSIX systems have no common way to tell which process holds a socket without
// privileges or a helper program, so the caller reads the program's own output instead.
#include "platform/platform.h"

namespace orvantis::platform {

std::optional<std::vector<Listener>> listening_in_group(long) { return std::nullopt; }

}  // namespace orvantis::platform
