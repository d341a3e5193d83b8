// The command line: `orvantis run` (one task from a script, a terminal or CI),
// `orvantis login`, `--help` and `--version`. A start without any of these is the app's
// (the launcher in src/app), and this module tells it so.
//
// A task here runs on the same runtime, tools, skills, MCP servers, approvals,
// checkpoints and conversation store as the page's, on an event loop of its own on the
// calling thread; it may call the bridge's shared steps (workspace, login), the runtime
// and the configuration store, never the launcher. It runs beside an app on the same
// home folder: it never takes the app's lock of the home nor opens a page, and the files
// both write (config.json, the conversation list, a conversation) are guarded by the
// locks of the configuration store and the runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvantis::cli {

// Exit codes.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NOT_LOGGED_IN = 3;
inline constexpr int EXIT_STOPPED = 130;

// Runs what the arguments (after the program's name, in UTF-8) ask for and gives its
// exit code; nullopt when they ask for the app itself (none given, or only those a
// desktop adds when it starts a program). Creates no folder for --help, --version and
// usage errors. Expects the process prepared by platform::prepare_process (Ctrl+C and
// the terminate signal blocked in every thread): a task takes them on a thread of its
// own. Never throws.
std::optional<int> main(const std::vector<std::string>& args);

}  // namespace orvantis::cli
