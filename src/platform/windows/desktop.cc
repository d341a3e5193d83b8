// The desktop launcher's calls on Windows: the C runtime's descriptors for the log, the
// system's message box, detached programs and the shell's open action. Text crosses
// into the system as UTF-16.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace orvantis::platform {

namespace {

// One argument quoted for a command line as CommandLineToArgvW and the C runtime read it
// back: inside quotes, backslashes before a quote (and at the end) are doubled.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

void prepare_process() {
  // Interrupts reach wait_for_signal through the console's control handler, and a
  // broken pipe is an error on Windows anyway. The log's copy on the console is UTF-8.
  SetConsoleOutputCP(CP_UTF8);
}

void fill_standard_descriptors() {}

int open_log_file(const std::filesystem::path& file) {
  return ::_wopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int copy_console(int fd) {
  // A windowless start has descriptors without a handle behind them (-2).
  intptr_t handle = ::_get_osfhandle(fd);
  if (handle == -1 || handle == -2) return -1;
  int copy = ::_dup(fd);
  if (copy >= 0) SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
  return copy;
}

bool show_error_box(const std::string& title, const std::string& message) {
  // The button pressed (IDOK and the like, all positive); 0 when no box came up, and
  // Wine without a display answers -1.
  return MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR) > 0;
}

bool start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring line;
  for (const std::string& a : argv) line += (line.empty() ? L"" : L" ") + quoted(widen(a));
  // Standard streams go nowhere: nothing is inherited, and a detached process has no
  // console to write to.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Nothing is adopted on Windows (own_children is empty), so nothing is set aside.
bool left_to_user(long) { return false; }

bool shell_open(const std::string& target) {
  // Success is a value above 32 (the call's old convention).
  HINSTANCE h = ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(h) > 32;
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

bool is_terminal(int fd) { return _isatty(fd) != 0; }

bool set_input_echo(bool on) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return false;
  mode = on ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  return SetConsoleMode(in, mode) != 0;
}

}  // namespace orvantis::platform
