// Between the shared POSIX spawn (spawn.cc) and the implementation of confinement
// (linux/confine.cc with Landlock, posix/confine.cc with sandbox-exec). Only the
// platform layer includes it.
#pragma once

#include <sys/types.h>

#include "platform/process.h"

namespace orvantis::platform {

// How spawn.cc starts a program with the three standard streams given (-1: the null
// device). Throws std::system_error.
using PlainSpawn = pid_t (*)(const SpawnRequest& r, int stdin_fd, int stdout_fd, int stderr_fd);

// Starts `r` confined as `*r.confine` asks; `plain` is the ordinary way, for an
// implementation that only changes what is started. Throws std::system_error; never
// starts the program unconfined.
pid_t spawn_confined(const SpawnRequest& r, int stdin_fd, int stdout_fd, int stderr_fd, PlainSpawn plain);

}  // namespace orvantis::platform
