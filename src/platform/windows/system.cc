// The Windows implementation of the small calls, on the wide (UTF-16) calls of Win32.
// Handles are made not inheritable; a child receives only the three it is given.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/platform.h"

namespace orvantis::platform {

PipeEnds make_pipe() {
  int fds[2];
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {fds[0], fds[1]};
}

int open_socket(int domain, int type, bool nonblocking) {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = ::WSASocketW(domain, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    errno = EMFILE;
    return -1;
  }
  if (nonblocking) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
  }
  // A socket handle is a kernel handle, and those stay below 2^24 in practice.
  return static_cast<int>(s);
}

// The console's control events are taken by a handler on a thread of the system's and
// marked as caught, as a POSIX signal stays pending; a caller waits on the marks. Ctrl+C
// is SIGINT; Ctrl+Break, the close of the console, the end of the session and the
// shutdown are SIGTERM. For the last three the system ends the process once the
// handler returns, so the handler holds on for a few seconds to let the caller stop.
namespace {

struct Catcher {
  std::mutex lock;
  std::condition_variable arrived;
  bool caught[NSIG] = {};
};

Catcher& catcher() {
  static Catcher* c = new Catcher;  // never destroyed: the handler may run as the process ends
  return *c;
}

BOOL WINAPI on_control(DWORD event) {
  int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  Catcher& c = catcher();
  {
    std::lock_guard g(c.lock);
    c.caught[sig] = true;
  }
  c.arrived.notify_all();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(5000);
  return TRUE;
}

}  // namespace

int wait_for_signal(std::initializer_list<int> signals, std::chrono::milliseconds limit) {
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(on_control, TRUE); });
  Catcher& c = catcher();
  std::unique_lock g(c.lock);
  int got = 0;
  auto take = [&] {
    for (int s : signals) {
      if (s > 0 && s < NSIG && c.caught[s]) {
        c.caught[s] = false;
        got = s;
        return true;
      }
    }
    return false;
  };
  c.arrived.wait_for(g, limit, take);
  return got;
}

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG step = n < 0x10000000 ? static_cast<ULONG>(n) : 0x10000000;
    NTSTATUS st = ::BCryptGenRandom(nullptr, p, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) throw std::system_error(EIO, std::generic_category(), "BCryptGenRandom");
    p += step;
    n -= step;
  }
}

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

void set_thread_name(const char* name) {
  // Windows 10 1607 and later; older systems (and Wine before 5.x) have no thread names.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), widen(name).c_str());
}

// The C runtime's stat keeps whole seconds only.
FileTime modified_time(const struct stat& st) { return {static_cast<std::int64_t>(st.st_mtime), 0}; }

std::optional<std::string> get_env(const char* name) {
  std::wstring wname = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

// The C runtime's call keeps its own copy and the system's block in step; an empty
// value removes the variable.
bool set_env(const char* name, const std::optional<std::string>& value) {
  return ::_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"") == 0;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p;) {
    std::wstring_view entry(p);
    out.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Windows has no sandbox for a command that this program could apply.
ConfinementSupport confinement_support() {
  ConfinementSupport s;
  s.reason = "Windows 上没有命令沙箱";
  return s;
}

// The job object every child runs in ends its descendants with the process.
void adopt_orphans() {}
std::vector<long> own_children() { return {}; }

}  // namespace orvantis::platform
