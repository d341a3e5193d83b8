// The file calls of the platform layer on Windows.
//
// Windows has no calls relative to an open folder. A folder here is opened with
// CreateFileW without sharing its deletion, so that while the program holds it nobody
// can rename or remove it; a call "at" such a folder then works on the folder's own
// path, which GetFinalPathNameByHandleW reports from the handle, with the name joined.
// Every such call opens its last step as it is (FILE_FLAG_OPEN_REPARSE_POINT) and
// refuses a reparse point (a symbolic link or a junction) with ELOOP, so a walk never
// follows one: unlike POSIX links, reparse points are not read and followed here, they
// are refused. The descriptors handed back are the C runtime's (_open_osfhandle), so the
// program keeps its int descriptors on every system.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cwctype>

#include "platform/platform.h"

namespace orvantis::platform {
namespace {

int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

int fail_with(DWORD err) {
  errno = errno_of(err);
  return -1;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The path of an open handle as the system has it ("\\?\C:\..."), or empty.
std::wstring path_of(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// `name` joined to the path of the folder `dir`; empty with errno set when `dir` is no
// open folder or `name` is not a single name.
std::wstring joined(int dir, const std::string& name) {
  HANDLE h = handle_of(dir);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return {};
  }
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    errno = EINVAL;
    return {};
  }
  std::wstring base = path_of(h);
  if (base.empty()) {
    errno = errno_of(GetLastError());
    return {};
  }
  if (name == ".") return base;
  if (base.back() != L'\\') base += L'\\';
  return base + widen(name);
}

std::wstring long_form(const std::filesystem::path& p) {
  return std::filesystem::absolute(p).make_preferred().native();
}

// Opens `path` the way open(2) would with `flags`; the last step is not followed when
// `follow` is false (a reparse point then gives ELOOP).
int open_wide(const std::wstring& path, int flags, bool follow) {
  int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD desired = access == O_WRONLY ? GENERIC_WRITE : access == O_RDWR ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  DWORD disposition = !(flags & O_CREAT) ? OPEN_EXISTING : (flags & O_EXCL) ? CREATE_NEW : OPEN_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // A folder opened as one is held without sharing its deletion, so that it cannot be
  // renamed while held; anything else may be replaced meanwhile (an atomic write of a
  // file being read, say).
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | ((flags & OPEN_DIRECTORY) ? 0 : FILE_SHARE_DELETE);
  HANDLE h = CreateFileW(path.c_str(), desired, share, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return fail_with(err);
  }
  auto refuse = [&](int err) {
    CloseHandle(h);
    errno = err;
    return -1;
  };
  bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return refuse(ELOOP);
  if ((flags & OPEN_DIRECTORY) && !folder) return refuse(ENOTDIR);
  if (folder && access != O_RDONLY) return refuse(EISDIR);
  // Truncated here rather than by CREATE_ALWAYS, which would also reset the file's
  // attributes and could replace a reparse point met at the last step.
  if ((flags & O_TRUNC) && !folder) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail_with(err);
    }
  }
  int crt = (access == O_RDONLY ? _O_RDONLY : 0) | (flags & O_APPEND ? _O_APPEND : 0) | _O_BINARY;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) return refuse(EMFILE);
  return fd;
}

void fill_status(const BY_HANDLE_FILE_INFORMATION& info, struct stat& st) {
  st = {};
  bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  st.st_mode = static_cast<unsigned short>(folder ? (_S_IFDIR | 0755) : (_S_IFREG | 0644));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) st.st_mode &= static_cast<unsigned short>(~0222);
  st.st_nlink = static_cast<short>(info.nNumberOfLinks);
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  st.st_size = static_cast<decltype(st.st_size)>(size);
  auto seconds = [](const FILETIME& t) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<time_t>((ticks - 116444736000000000ULL) / 10000000ULL);
  };
  st.st_mtime = seconds(info.ftLastWriteTime);
  st.st_atime = seconds(info.ftLastAccessTime);
  st.st_ctime = seconds(info.ftCreationTime);
}

std::wstring environment(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

}  // namespace

int open_beneath(int, const char*, int, unsigned) {
  // No single call does it here: the caller's walk goes step by step with open_at.
  errno = ENOSYS;
  return -1;
}

int open_path(const std::filesystem::path& p, int flags, unsigned) { return open_wide(long_form(p), flags, true); }

int open_at(int dir, const std::string& name, int flags, unsigned) {
  std::wstring path = joined(dir, name);
  if (path.empty()) return -1;
  return open_wide(path, flags, false);
}

std::optional<std::string> read_link_at(int, const std::string&) { return std::nullopt; }

int read_link(const std::filesystem::path&, std::string&) { return 0; }

int make_dir_at(int dir, const std::string& name, unsigned) {
  std::wstring path = joined(dir, name);
  if (path.empty()) return -1;
  if (!CreateDirectoryW(path.c_str(), nullptr)) return fail_with(GetLastError());
  return 0;
}

int make_dir(const std::filesystem::path& p, unsigned) {
  return CreateDirectoryW(long_form(p).c_str(), nullptr) ? 0 : fail_with(GetLastError());
}

int file_status(int fd, struct stat& st) {
  HANDLE h = handle_of(fd);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (!GetFileInformationByHandle(h, &info)) return fail_with(GetLastError());
  fill_status(info, st);
  return 0;
}

namespace {

int status_wide(const std::wstring& path, struct stat& st, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail_with(err);
  fill_status(info, st);
  return 0;
}

}  // namespace

int status_of(const std::filesystem::path& p, struct stat& st) { return status_wide(long_form(p), st, true); }

int status_at(int dir, const std::string& name, struct stat& st, bool follow) {
  std::wstring path = joined(dir, name);
  if (path.empty()) return -1;
  return status_wide(path, st, follow);
}

int unlink_at(int dir, const std::string& name, bool folder) {
  std::wstring path = joined(dir, name);
  if (path.empty()) return -1;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with(GetLastError());
  bool is_folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  // A link to a folder (or a junction) is removed as the folder entry it is, never
  // what it leads to.
  if (is_folder && !reparse && !folder) {
    errno = EISDIR;
    return -1;
  }
  if (folder && !is_folder) {
    errno = ENOTDIR;
    return -1;
  }
  BOOL ok = is_folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  return ok ? 0 : fail_with(GetLastError());
}

std::optional<std::vector<Entry>> list_folder(int dir) {
  std::wstring base = joined(dir, ".");
  if (base.empty()) return std::nullopt;
  if (base.back() != L'\\') base += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((base + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return std::vector<Entry>{};
    fail_with(err);
    return std::nullopt;
  }
  std::vector<Entry> out;
  do {
    std::wstring_view n = found.cFileName;
    if (n == L"." || n == L"..") continue;
    EntryKind kind = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::LINK
                     : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::FOLDER
                                                                             : EntryKind::FILE;
    out.push_back({narrow(n), kind});
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return out;
}

bool is_link(const struct stat&) { return false; }

NativeFile native_file(int fd) {
  HANDLE own = INVALID_HANDLE_VALUE;
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
    own = INVALID_HANDLE_VALUE;
  _close(fd);
  return own;
}

int set_mode(int, unsigned) { return 0; }

// Nothing is adopted here (own_children is empty): the job object ends descendants.
void kill_stray(long) {}

int lock_file(const std::filesystem::path& p, bool exclusive, bool wait) {
  int fd = open_path(p, O_RDWR | O_CREAT | OPEN_CLOEXEC, 0600);
  if (fd < 0) return -1;
  OVERLAPPED at{};
  DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(handle_of(fd), flags, 0, MAXDWORD, MAXDWORD, &at)) {
    DWORD err = GetLastError();
    _close(fd);
    errno = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? EWOULDBLOCK : EACCES;
    return -1;
  }
  return fd;
}

int cut_file(int fd, std::int64_t size) {
  errno_t e = _chsize_s(fd, size);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int sync_file(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return FlushFileBuffers(h) ? 0 : fail_with(GetLastError());
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return fail_with(GetLastError());
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

std::filesystem::path home_folder() {
  std::wstring profile = environment(L"USERPROFILE");
  if (!profile.empty()) return std::filesystem::path(profile);
  std::wstring drive = environment(L"HOMEDRIVE");
  std::wstring path = environment(L"HOMEPATH");
  if (!drive.empty() && !path.empty()) return std::filesystem::path(drive + path);
  return {};
}

std::optional<std::filesystem::path> home_folder_of(const std::string&) { return std::nullopt; }

std::vector<std::filesystem::path> program_folders() {
  std::wstring path = environment(L"PATH");
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t semi = path.find(L';', start);
    std::wstring dir = path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    // Folders in PATH are sometimes written in quotes.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) out.emplace_back(dir);
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return out;
}

std::vector<std::string> program_suffixes() {
  std::wstring ext = environment(L"PATHEXT");
  if (ext.empty()) ext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= ext.size()) {
    std::size_t semi = ext.find(L';', start);
    std::wstring one = ext.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    for (wchar_t& c : one) c = static_cast<wchar_t>(std::towlower(c));
    if (!one.empty()) out.push_back(narrow(one));
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return out;
}

bool is_program(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace orvantis::platform
