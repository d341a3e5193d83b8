// File-system helpers shared by the subsystems: the user's home folder, tilde
// expansion, whole-file reads and the atomic, private file write that protects the
// configuration and the conversations from half-written files and other users.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvantis::fs {

namespace stdfs = std::filesystem;

// Paths are UTF-8 text everywhere in the program. A path is made from text, and told as
// text, only through these two: on Windows a path holds UTF-16, and its own narrow
// constructor and string() would take the system's ANSI code page instead of UTF-8.
stdfs::path u8path(std::string_view text);
std::string utf8(const stdfs::path& p);

// The user's home folder: $HOME, else the password database's entry.
stdfs::path user_home();

// "~" alone or followed by "/" becomes the home folder; "~name" that user's home
// folder (left unchanged when there is no such user). Other texts are returned as paths.
stdfs::path expand_tilde(std::string_view text);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const stdfs::path& p);

// What `write_atomic` does when its target is a symbolic link.
enum class AtLink {
  refuse,         // throws (ELOOP) and changes nothing: the file's name is ours, a link is not
  write_through,  // writes the file the link points to (a configuration kept in a synced folder)
};

// Writes `content` to a temporary file in the same folder, created with `mode` from the
// first byte, then renames it over `p`. When `p` is a symbolic link, `at_link` decides:
// refused, or the file it points to (through any chain of links) is the one replaced,
// in its own folder, and the link stays. The rename itself never follows a link, so a
// link swapped in after the check is replaced, not written through. Throws
// std::filesystem::filesystem_error.
void write_atomic(const stdfs::path& p, std::string_view content, unsigned mode, AtLink at_link = AtLink::refuse);

// Appends `content` to `p`, creating it with `mode` when it is missing; never through a
// symbolic link at `p` (ELOOP). Whole or not at all: a write that fails part-way (a full
// disk) cuts the file back to its length before. Throws std::filesystem::filesystem_error.
void append_file(const stdfs::path& p, std::string_view content, unsigned mode);

// Removes from `dir` (not below it) the temporaries that an interrupted `write_atomic`
// left there, for targets whose file name `target` accepts. A temporary is left alone
// while the process that writes it still runs and it is younger than an hour, since
// another instance may be sharing the folder. Never throws; gives how many it removed.
int remove_stale_temporaries(const stdfs::path& dir, const std::function<bool(std::string_view)>& target);

// Creates the folder and its parents; newly made folders get `mode`.
void create_dirs(const stdfs::path& p, unsigned mode = 0755);

// The folder that holds the running program, found the way each system tells it
// (symbolic links resolved); empty when the system cannot say.
stdfs::path executable_dir();

// An open file descriptor, closed when this goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  int get() const { return fd_; }
  // Hands the descriptor over; this no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A lock between processes on the file `p`, held while this lives (platform::lock_file
// says what it guards against and how it ends). Exclusive unless `shared`.
class FileLock {
 public:
  // Takes the lock without waiting: nullopt when another process holds a lock on `p`
  // that conflicts. Throws std::filesystem::filesystem_error when `p` cannot be opened.
  static std::optional<FileLock> try_take(const stdfs::path& p, bool shared = false);
  // The same, waiting for the lock as long as it takes.
  static FileLock take(const stdfs::path& p, bool shared = false);

 private:
  explicit FileLock(int fd) : file_(fd) {}
  File file_;
};

// Opens `path` (absolute) with open(2)'s `flags` and `mode` so that no step of the way,
// links included, leaves the folder `root` at the moment of opening: links that stay
// inside are followed, a link (or "..") that leads out is refused. This closes the gap
// between checking a path and opening it, in which a link could be swapped in.
// Throws std::system_error: EXDEV when the path leads out of `root` (or is not below
// it), ELOOP for too many links, else what open(2) gives.
File open_beneath(const stdfs::path& root, const stdfs::path& path, int flags, unsigned mode = 0666);

// Opens `folder` (its components below `root`) and then `rel` below that folder, one
// component at a time from the descriptor of the folder above, each opened without
// following a link and only when `allowed` accepts its name, so that what is checked
// is what is opened: a folder swapped for a link during the walk is met as a link. A
// link continues the walk at its target, whose components are checked the same way; an
// absolute target is refused, and ".." never leaves `folder` (nor `root` on the way to
// it). `opened_name` receives the last component opened: the file's own name, whatever
// links led to it. Throws std::system_error: EACCES for a refused name, EXDEV for a way
// out, ELOOP for too many links, else what opening gave.
File open_checked(const stdfs::path& root, const std::vector<std::string>& folder, const std::vector<std::string>& rel,
                  int flags, const std::function<bool(std::string_view)>& allowed, std::string& opened_name);

// Removes the entry `name` of the open folder `dir`: a file or a link as it is (a link is
// never followed), a folder with everything below it. Every step goes from the
// descriptor of the folder above, so a folder swapped for a link while this runs cannot
// make it remove anything outside. Throws std::system_error.
void remove_tree_at(int dir, const std::string& name);

// Creates a new file "{prefix}{random}{suffix}" in `dir`, private to this user and open
// for writing: the descriptor and the file's path. Throws
// std::filesystem::filesystem_error.
std::pair<File, stdfs::path> make_temporary_file(const stdfs::path& dir, std::string_view prefix,
                                                 std::string_view suffix);

// Creates a new folder "{prefix}{random}" in `dir`, private to this user; its path.
// Throws std::filesystem::filesystem_error.
stdfs::path make_temporary_folder(const stdfs::path& dir, std::string_view prefix);

// The rest of an open file's bytes; nullopt when reading fails.
std::optional<std::string> read_all(const File& f);

// Search-path lookup of a program name, as a shell would do it; empty when not found.
// A name containing "/" is returned as it is when it is an executable file.
stdfs::path which(std::string_view name);

}  // namespace orvantis::fs
