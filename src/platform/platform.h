// The one place that knows which operating system the program runs on. Everything above
// calls these functions and plain POSIX, never a system's own extensions, so the same
// code runs on Linux and macOS.
//
// Three implementations sit behind this header, chosen when the program is built: linux/
// (pidfd, pipe2, getrandom, sigtimedwait, openat2), posix/ (only what macOS also has:
// a SIGCHLD self-pipe for exit waits, fcntl for close-on-exec, getentropy, sigwait on a
// thread of its own, _NSGetExecutablePath) and windows/ (the wide calls of Win32, every
// child in a job object). Starting programs is posix_spawn in the first two.
//
// Starting programs and waiting for their end on the event loop are in process.h beside
// this header, which keeps Asio out of the files that need only the small calls here.
// Functions here may be called from any thread unless their comment says otherwise.
// Failures of the system are thrown as std::system_error with its errno; nothing here
// has a message a user would read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::platform {

// ---- Which system, for the few user-visible choices that differ (shell, opener, paths).
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif
#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif

// ---- Descriptors

struct PipeEnds {
  int read = -1;
  int write = -1;
};
// A pipe whose two ends are closed on exec, so no program started later inherits them.
// Throws std::system_error.
PipeEnds make_pipe();

// socket(2) with close-on-exec set, and non-blocking when asked. -1 with errno on failure.
int open_socket(int domain, int type, bool nonblocking = false);

// ---- Signals

// Waits until one of `signals` arrives, for `limit` at most; the signal's number, or 0
// when none came. The signals must be blocked in every thread of the process, so that
// they stay pending until taken here. Called from one thread at a time. On Windows the
// console's Ctrl+C arrives as SIGINT, and Ctrl+Break, the console's close and the
// session's end as SIGTERM.
int wait_for_signal(std::initializer_list<int> signals, std::chrono::milliseconds limit);

// ---- Environment

// The variable `name` of our own environment, in UTF-8; nullopt when it is not set.
std::optional<std::string> get_env(const char* name);

// Every variable of our own environment as "NAME=value", in UTF-8 and in the system's order.
std::vector<std::string> environment();

// Sets the variable `name` of our own environment to `value` (UTF-8), or removes it when
// `value` is nullopt; children started afterwards see the change. False when the system refuses.
bool set_env(const char* name, const std::optional<std::string>& value);

// ---- The command line and the terminal

// The program's arguments after its name, in UTF-8 (on Windows read again from the
// wide command line, since `argv` there is in the system's code page).
std::vector<std::string> arguments(int argc, char** argv);

// True when the descriptor (0, 1 or 2) is a terminal or console a person types at.
bool is_terminal(int fd);

// Turns the echo of what is typed on the terminal behind standard input off or on, for
// reading a password. False when standard input is no terminal or the system refused.
bool set_input_echo(bool on);

// ---- The rest

// Fills `out` from the system's cryptographic random source. Throws std::system_error.
void random_bytes(void* out, std::size_t n);

// The running program's own file, with links resolved; empty when it cannot be told.
std::filesystem::path executable_path();

// The calling thread's name as tools such as `top` show it (cut to what the system takes).
void set_thread_name(const char* name);

// The modification time of a stat result, in whole seconds and nanoseconds since the epoch.
struct FileTime {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
};
FileTime modified_time(const struct stat& st);

// Opens `rel` below the folder `root_fd` in one step, never leaving it (links
// included), where the system can; -1 with errno otherwise. ENOSYS or EXDEV mean the
// system cannot decide, and the caller takes its own careful walk instead.
int open_beneath(int root_fd, const char* rel, int flags, unsigned mode);

#if defined(_WIN32)
// ---- Text at the system's wide calls (Windows): UTF-8 in the program, UTF-16 in the
// system. Invalid sequences become U+FFFD either way.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
#endif

// ---- Loadable modules

// Opens the shared library `file` with its symbols kept to itself and gives the address
// of `symbol` in it; null with the system's own words in `error` when either fails. A
// module is never closed: code of its may still run in a callback as the process ends.
void* open_module(const std::filesystem::path& file, const char* symbol, std::string& error);

// ---- Files, in the program's terms (posix/files.cc and windows/files.cc)
//
// The calls that work relative to an open folder (the *at family of POSIX) have no
// counterpart on Windows. There a folder is held open without sharing its deletion,
// which keeps it from being renamed or removed while it is held, and the call works on
// the held folder's own path as the system reports it. Links (reparse points on
// Windows) are never followed at the last step of these calls; Windows does not read
// them at all, so a walk that meets one refuses it.

// open(2) flags the program uses that a system may lack. On Windows handles are not
// inherited unless asked, the C runtime's default text mode is switched off, no FIFO
// can hold a read, and folders are opened by the calls here, which read
// OPEN_DIRECTORY as their own mark.
#if defined(_WIN32)
inline constexpr int OPEN_CLOEXEC = O_NOINHERIT | O_BINARY;
inline constexpr int OPEN_NONBLOCK = 0;
inline constexpr int OPEN_DIRECTORY = 0x200000;
inline constexpr int OPEN_NOFOLLOW = 0;
#else
inline constexpr int OPEN_CLOEXEC = O_CLOEXEC;
inline constexpr int OPEN_NONBLOCK = O_NONBLOCK;
inline constexpr int OPEN_DIRECTORY = O_DIRECTORY;
inline constexpr int OPEN_NOFOLLOW = O_NOFOLLOW;
#endif

// Opens a file or (read-only) a folder; close-on-exec always. -1 with errno.
int open_path(const std::filesystem::path& p, int flags, unsigned mode);

// Opens `name` in the open folder `dir` without following a link at `name`: a link
// gives ELOOP (or ENOTDIR when a folder was asked for). -1 with errno.
int open_at(int dir, const std::string& name, int flags, unsigned mode);

// The target of the link `name` in `dir`; nullopt when it is no link or cannot be read
// (always on Windows, which does not follow reparse points on a walk).
std::optional<std::string> read_link_at(int dir, const std::string& name);

// The target of the link at `p`: 1 with `target` set, 0 when `p` is no link (or is
// missing), -1 with errno when the link cannot be read. On Windows always 0.
int read_link(const std::filesystem::path& p, std::string& target);

// mkdir (also by path), fstat, fstatat and unlink relative to an open folder: 0, or -1 with errno.
// `unlink_at` removes a file or a link; an empty folder only when `folder` is true, and
// a folder asked for as a file answers EISDIR.
int make_dir_at(int dir, const std::string& name, unsigned mode);
int make_dir(const std::filesystem::path& p, unsigned mode);
int file_status(int fd, struct stat& st);
int status_of(const std::filesystem::path& p, struct stat& st);  // stat(2), links followed
int status_at(int dir, const std::string& name, struct stat& st, bool follow);
int unlink_at(int dir, const std::string& name, bool folder);

// The names of an open folder ("." and ".." left out) with what each is, as far as the
// listing tells without a status call. nullopt with errno when it cannot be read.
enum class EntryKind { UNKNOWN, FILE, FOLDER, LINK, OTHER };
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::UNKNOWN;
};
std::optional<std::vector<Entry>> list_folder(int dir);
// True when a status result is a link (never on Windows).
bool is_link(const struct stat& st);

// The system's own handle for a descriptor, which it takes over (the descriptor is
// closed, the handle is the caller's to close): the descriptor itself on POSIX.
#if defined(_WIN32)
using NativeFile = void*;
#else
using NativeFile = int;
#endif
NativeFile native_file(int fd);

// fchmod (nothing on Windows, whose files have no such bits), fsync, and the rename
// that replaces `to` in one step: 0, or -1 with errno.
int set_mode(int fd, unsigned mode);
int sync_file(int fd);
// Cuts the open file back to `size` bytes (ftruncate, _chsize_s): 0, or -1 with errno.
int cut_file(int fd, std::int64_t size);
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Locks between processes
//
// An advisory lock on a file: flock(2) on POSIX, LockFileEx on Windows. It belongs to
// the open file, not to a thread, and is given back when the descriptor is closed, or
// by the system when the process ends in any way (kill -9 included), so a lock never
// outlives its holder and none is ever found stale. Many holders may share a shared
// lock; an exclusive one is held alone. Descriptors are not inherited by programs the
// process starts, so a child never keeps a lock alive.
//
// Two uses are meant: one lock a process holds for its whole life on a file that
// stands for a folder (the app's home: one app per home), and short locks around the
// writing of files that several programs may share (a list or the settings that a
// command-line run beside the app also writes), taken with `wait` for the few
// milliseconds of the write. Locks on different files never conflict.
//
// Opens `p` (created owner-only when missing) and takes its lock, waiting for it when
// `wait`: the descriptor that holds it, or -1 with errno (EWOULDBLOCK when another
// process holds a conflicting lock and `wait` is false).
int lock_file(const std::filesystem::path& p, bool exclusive, bool wait);

// ---- Descendants that leave their parent
//
// A command may start a program that leaves its process group and outlives its parent
// (`setsid cmd &`); ending the command's group then misses it. On Linux the process
// makes itself the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER): they
// become its own children, `own_children` lists them, and the way out ends them too.
// macOS and the other POSIX systems have no such call: an orphan goes to init, nothing
// here can find it, and a program that detached itself there outlives the app. On
// Windows every child runs in a job object that ends with the process, which takes
// detached descendants along (all but one that breaks away from the job on purpose).
//
// Becomes the reaper of orphaned descendants where the system allows (Linux); nothing
// elsewhere. Called once, at start.
void adopt_orphans();
// The ids of this process's children at this moment, adopted ones included, once it
// adopts orphans (Linux, after adopt_orphans); empty otherwise, so that a program that
// waits for its children by other means never has one taken from it.
std::vector<long> own_children();
// Ends `pid` and the process group it is in (unless that is our own), at once.
void kill_stray(long pid);
// Whether `pid` is in a process group or session that start_detached began (a browser
// the user looks at), which the way out leaves running.
bool left_to_user(long pid);

// ---- Listening sockets of a process group
//
// A TCP port that a program listens on: the local address as the system reports it
// ("127.0.0.1", "0.0.0.0", "::1", "::", …) and the port.
struct Listener {
  std::string address;
  int port = 0;
};
// The TCP ports the processes of the group `group` (a child that leads a group of its
// own) listen on, in the order the system lists them, without repeats. nullopt where
// the system does not tell which process holds a socket (the portable layer, Windows),
// so that the caller falls back on what the program printed. Blocking, but short: it
// reads a few small files per process of the group.
std::optional<std::vector<Listener>> listening_in_group(long group);

// Whether the process `pid` still runs.
bool process_alive(long pid);
// This process's id.
long own_pid();

// The user's home folder: $HOME or the password database on POSIX; USERPROFILE, then
// HOMEDRIVE and HOMEPATH, on Windows. Empty when none is known.
std::filesystem::path home_folder();
// The home folder of the user `name`; nullopt when there is no such user (always on
// Windows).
std::optional<std::filesystem::path> home_folder_of(const std::string& name);

// The folders of the program search path, in order (PATH split at ':', ';' on
// Windows), and the suffixes a program name may lack (PATHEXT on Windows, in lower
// case, each with its dot; a single empty one elsewhere).
std::vector<std::filesystem::path> program_folders();
std::vector<std::string> program_suffixes();
// Whether `p` is a file this user may start.
bool is_program(const std::filesystem::path& p);

// ---- Confinement of the commands the model runs
//
// A confined child may read and run anything but write, create, remove, rename or
// truncate only beneath the folders it is given (and the null and terminal devices,
// which the layer adds itself); with `network` false it may neither connect nor bind
// TCP sockets. Linux does it with Landlock, applied in the child before it runs the
// program, so everything the program starts inherits it; macOS runs the program under
// sandbox-exec with a Seatbelt profile; Windows has none.
struct Confinement {
  std::vector<std::string> writable;  // absolute paths, UTF-8; missing ones are skipped
  bool network = true;
};

// What this system can confine. `kind` is "landlock", "seatbelt" or "none"; `abi` the
// Landlock ABI of the running kernel (0 elsewhere); `reason` says in the user's words
// why nothing can be confined (empty when something can). `network` tells whether a
// confined child can be kept off TCP.
struct ConfinementSupport {
  bool available = false;
  std::string kind = "none";
  int abi = 0;
  bool network = false;
  std::string reason;
};
ConfinementSupport confinement_support();

#if !defined(_WIN32)
// The Seatbelt profile that confines as `c` asks: every path quoted as the profile's
// string syntax wants it (backslash and double quote escaped, everything else, spaces,
// parentheses and any UTF-8 included, as it is).
std::string seatbelt_profile(const Confinement& c);
#endif

// ---- The desktop launcher (the program's entry and deskrun)
//
// posix/desktop.cc and windows/desktop.cc. Programs started here are the ones the user
// looks at (browsers, the system's opener), not the ones the application reads.

// Readies the process before its first thread starts: interrupts (SIGINT, SIGTERM) are
// held for wait_for_signal, a write to a closed pipe or socket fails with an error
// instead of ending the process, a console shows UTF-8 output as it is, and on Linux
// the process adopts its orphaned descendants (`adopt_orphans`).
void prepare_process();

// Standard descriptors 0, 1 and 2 that are closed are opened on the null device, so that
// a file opened later cannot take their place. Nothing to do where the C runtime keeps
// them for itself (Windows).
void fill_standard_descriptors();

// Opens `file` for appending, created with owner-only access when missing; programs
// started later do not inherit it. -1 with errno on failure.
int open_log_file(const std::filesystem::path& file);

// A copy of standard descriptor `fd` (1 or 2), not inherited, when the process has that
// stream open; -1 otherwise.
int copy_console(int fd);

// The system's own error box (no owner window, the stop icon) with `title` and
// `message`. False when the system has no such call here or
// the box could not be shown.
bool show_error_box(const std::string& title, const std::string& message);

// Starts `argv` (argv[0] a path or a name on the search path) detached: standard streams
// on the null device, a process group of its own with default signal handling (POSIX),
// no console of its own (Windows); never waited for by the caller, never left behind as
// a zombie. False when it cannot be started; never throws.
bool start_detached(const std::vector<std::string>& argv);

// Hands `target` (an address or a file) to the shell's open action. False where the
// system has no such call (everything but Windows) or it failed.
bool shell_open(const std::string& target);

}  // namespace orvantis::platform
