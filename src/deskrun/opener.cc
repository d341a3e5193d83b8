/*
 * Forwards to the platform layer; off Windows, open_default goes through start_program.
 */
#include "deskrun/opener.h"

#include "platform/platform.h"

namespace orvantis::deskrun {

bool start_program(const std::vector<std::string>& argv) { return platform::start_detached(argv); }

void open_default(const std::string& url) {
  if constexpr (platform::IS_WINDOWS) {
    platform::shell_open(url);
  } else {
    // The address stays one argv element, whatever characters it holds.
    start_program({platform::IS_MAC ? "open" : "xdg-open", url});
  }
}

}  // namespace orvantis::deskrun
