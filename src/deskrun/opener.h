// Starting programs the user looks at rather than the application reads: browsers and
// the platform's default-browser opener. Output is discarded and nothing is waited
// for; on POSIX systems a small thread reaps each child so none stays behind as a
// zombie. Toolkit-free, so the bridge can use it too. Callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace orvantis::deskrun {

// Starts `argv` (argv[0] a path or a name looked up on the search path) with standard
// input, output and error on the null device, in a process group of its own, with the
// default signal mask and dispositions; on Windows as a detached process (no console
// of its own). Returns false when it cannot be started; never throws.
bool start_program(const std::vector<std::string>& argv);

// Opens an address with the platform's default handler: the shell's open action on
// Windows, `open` on macOS, `xdg-open` elsewhere. A failure to start it is ignored.
void open_default(const std::string& url);

}  // namespace orvantis::deskrun
