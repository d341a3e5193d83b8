// Launcher support: the log file and the tee that copies standard output and standard
// error into it, the choice of port, the readiness probe, the preset control-plane
// address and the system error box. Used by the process entry on the main thread; the
// tee is shared by every thread that prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"

namespace orvantis::deskrun {

namespace stdfs = std::filesystem;

extern const bool IS_WINDOWS;
extern const bool IS_MAC;
inline constexpr const char* APP_NAME = "Orvantis";

// The log file for `name` ("{name}.log" in the platform's log folder); creates the folder.
stdfs::path log_path(std::string_view name);

// Opens the log for appending, writes the start banner (two line breaks, then
// "===== {time} 启动 =====") and installs the tee on std::cout and std::cerr. Each write
// reaches the file whole and flushed; the previous console gets a copy when there is
// one, and a console that is missing or broken never makes printing fail.
stdfs::path setup_logging(std::string_view name);

// First port of [preferred, preferred + tries) that binds on 127.0.0.1 (SO_REUSEADDR);
// the preferred port when none does.
int pick_port(int preferred, int tries = 40);

// True once a TCP connection to host:port succeeds within `limit_seconds`.
bool port_ready(int port, double limit_seconds = 30.0, const std::string& host = "127.0.0.1");

// The first non-blank default_server.txt of `candidates`, else $ORVANTIS_DEFAULT_SERVER,
// trimmed. The no-argument form uses the packaged candidates (see launch.cc).
std::string preset_default_server(const std::vector<stdfs::path>& candidates);
std::string preset_default_server();

// A system error box (Windows, macOS), or the line "[{title}] {message}" elsewhere.
void alert(const std::string& title, const std::string& message);

// The AppleScript that shows a critical alert with the title and message; every text
// is put into a string literal that it cannot end. The message shown has double quotes
// replaced by single ones and is cut to 900 characters.
std::string alert_script(const std::string& title, const std::string& message);
// The text given to the Windows message box: the first 1200 characters.
std::string message_box_text(const std::string& message);

// Runs `osascript -e script`; its trimmed standard output, or "" when it cannot be run
// or outlives `limit_seconds` (it is then killed).
std::string _osascript(const std::string& script, double limit_seconds = 120);

// ORVANTIS_HEADLESS is exactly "1".
bool headless();

// One app per home folder (instance.cc). The app holds the exclusive lock of
// {home}/app.lock for its whole life (the system gives it back when the process ends,
// however it ends), and once its page is up notes where it is in {home}/app.json
// ({"pid", "url"}), for a second launch to find. Only the app takes this lock: a program
// that works beside a running app on the same home (a command-line run) leaves it alone
// and guards the files it shares with the app by locks of their own (fs::FileLock).
//
// Takes the home's app lock and removes the note of an app that ran before; nullopt
// when another app holds the lock. Throws std::filesystem::filesystem_error when the
// lock file cannot be made.
std::optional<fs::FileLock> claim_home(const stdfs::path& home);
// Notes this app's page address. Never throws; a failure is logged.
void note_running(const stdfs::path& home, const std::string& url);
// The page address of the app that holds the home's lock, waiting up to `limit` for it
// to note it (it may still be starting); nullopt when none was noted in time.
std::optional<std::string> running_url(const stdfs::path& home, std::chrono::milliseconds limit);

}  // namespace orvantis::deskrun
