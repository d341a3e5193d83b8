// Confinement on macOS: the program runs under /usr/bin/sandbox-exec with the profile
// that seatbelt.cc writes, which the system applies before it runs the program and
// which everything the program starts inherits. Elsewhere (this layer built on Linux
// for its tests) there is no sandbox-exec, and nothing is confined.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/confine.h"
#include "platform/platform.h"

namespace orvantis::platform {

namespace {
constexpr const char* SANDBOX_EXEC = "/usr/bin/sandbox-exec";
}  // namespace

ConfinementSupport confinement_support() {
  ConfinementSupport s;
  if (::access(SANDBOX_EXEC, X_OK) != 0) {
    s.reason = "这个系统没有 sandbox-exec";
    return s;
  }
  s.available = true;
  s.kind = "seatbelt";
  s.network = true;
  return s;
}

pid_t spawn_confined(const SpawnRequest& r, int in, int out, int err, PlainSpawn plain) {
  if (::access(SANDBOX_EXEC, X_OK) != 0) throw std::system_error(ENOSYS, std::generic_category(), SANDBOX_EXEC);
  std::string profile = seatbelt_profile(*r.confine);
  // sandbox-exec looks its program up on the search path; the one asked for is a path.
  std::vector<char*> argv{const_cast<char*>(SANDBOX_EXEC), const_cast<char*>("-p"), profile.data(),
                          const_cast<char*>(r.program)};
  if (r.argv && r.argv[0])
    for (char* const* a = r.argv + 1; *a; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  SpawnRequest wrapped = r;
  wrapped.program = SANDBOX_EXEC;
  wrapped.argv = argv.data();
  wrapped.confine = nullptr;
  return plain(wrapped, in, out, err);
}

}  // namespace orvantis::platform
