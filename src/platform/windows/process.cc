// Starting programs on Windows. Each child is made suspended, put in a job object of
// its own and then let run, so that everything it starts belongs to the job: ending the
// job ends the tree, and the job is made to end with this process, so nothing of ours
// outlives the application. A job stays ours after its first process was reaped while
// anything it started still runs (a background server), so that a kill of the group can
// still reach it; it is let go once empty.
//
// The parent's end of each standard stream is an overlapped named pipe, read and
// written on the loop's completion port; the child's end a plain handle, the only kind a
// program's C runtime reads reliably. Only the three standard handles are inherited:
// they are the only inheritable handles we make, made and passed under one lock, and
// named to the system in the start's handle list besides.
#include <windows.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace orvantis::platform {

namespace asio = boost::asio;

namespace {

// The exit code a process ended by us reports.
constexpr UINT KILLED_CODE = 1;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(Handle&& o) noexcept : h(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h) ::CloseHandle(h);
      h = o.release();
    }
    return *this;
  }
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno_of(::GetLastError()), std::generic_category(), what); }

// ---- The children and their jobs

struct Tracked {
  HANDLE process = nullptr;  // null once reaped
  HANDLE job = nullptr;      // null when the system would not put the child in one
};

struct Children {
  std::mutex lock;
  std::map<pid_t, Tracked> by_pid;
  std::vector<HANDLE> left_jobs;  // jobs of reaped children whose pid came round again
};

Children& children() {
  static Children* c = new Children;  // never destroyed: quitting threads may still use it
  return *c;
}

bool job_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return true;
  return info.ActiveProcesses == 0;
}

// Lets go of the jobs of reaped children that have nothing running any more. Under the lock.
void sweep(Children& c) {
  for (auto it = c.by_pid.begin(); it != c.by_pid.end();) {
    Tracked& e = it->second;
    if (!e.process && (!e.job || job_empty(e.job))) {
      if (e.job) ::CloseHandle(e.job);
      it = c.by_pid.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(c.left_jobs, [](HANDLE job) {
    if (!job_empty(job)) return false;
    ::CloseHandle(job);
    return true;
  });
}

HANDLE make_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// ---- The command line

// One argument as the C runtime (and CommandLineToArgvW) reads it back: quoted when it
// is empty or holds blanks or quotes; inside quotes, backslashes are literal except
// before a quote or the closing quote, where each is doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

std::wstring lower_ascii(std::wstring s) {
  for (wchar_t& ch : s)
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
  return s;
}

bool is_cmd(std::wstring_view program) {
  std::size_t slash = program.find_last_of(L"\\/");
  std::wstring base = lower_ascii(std::wstring(program.substr(slash == std::wstring_view::npos ? 0 : slash + 1)));
  return base == L"cmd.exe" || base == L"cmd";
}

std::wstring command_line(const std::wstring& program, char* const* argv) {
  std::wstring line;
  // The program's own name: quoted whole when it holds a blank, never escaped.
  line += program.find_first_of(L" \t") == std::wstring::npos ? program : L"\"" + program + L"\"";
  bool cmd = is_cmd(program);
  for (char* const* a = argv + 1; *a; ++a) {
    std::wstring arg = widen(*a);
    std::wstring lowered = lower_ascii(arg);
    if (cmd && (lowered == L"/c" || lowered == L"/k")) {
      // cmd reads the rest of its line itself: with /s it drops the outer quotes and runs
      // what lies between exactly as written; /d leaves out the AutoRun commands.
      line += L" /d /s " + arg + L" \"";
      for (char* const* r = a + 1; *r; ++r) {
        if (r != a + 1) line += L' ';
        line += widen(*r);
      }
      line += L'"';
      return line;
    }
    line += L' ';
    append_quoted(line, arg);
  }
  return line;
}

std::wstring environment_block(char* const* envp) {
  std::wstring block;
  for (char* const* e = envp; *e; ++e) {
    block += widen(*e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// ---- Pipes

struct PipePair {
  Handle ours;    // overlapped, not inheritable
  Handle theirs;  // inheritable
};

PipePair make_child_pipe(bool child_reads) {
  static std::atomic<unsigned long> serial{0};
  std::wstring name = L"\\\\.\\pipe\\orvantis-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++serial) + L"-" + std::to_wstring(::GetTickCount64());
  DWORD mode = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipePair p;
  p.ours = Handle(::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                     65536, 0, nullptr));
  if (!p.ours.h) fail("CreateNamedPipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs = Handle(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
  if (!p.theirs.h) fail("CreateFile on a pipe");
  return p;
}

Handle open_null() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!h.h) fail("CreateFile NUL");
  return h;
}

std::mutex& inherit_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

Spawned spawn(asio::any_io_executor ex, const SpawnRequest& r) {
  std::wstring program = widen(r.program);
  std::wstring line = command_line(program, r.argv);
  std::wstring env = r.envp ? environment_block(r.envp) : std::wstring();
  std::wstring cwd = r.cwd ? widen(r.cwd) : std::wstring();

  std::lock_guard inheriting(inherit_lock());
  std::optional<PipePair> in, out, err;
  Handle null;
  if (r.stdin_pipe) in = make_child_pipe(true);
  if (r.capture_output) {
    out = make_child_pipe(false);
    err = make_child_pipe(false);
  }
  if (!in || !out) null = open_null();
  HANDLE std_in = in ? in->theirs.h : null.h;
  HANDLE std_out = out ? out->theirs.h : null.h;
  HANDLE std_err = err ? err->theirs.h : null.h;
  std::vector<HANDLE> inherited{std_in};
  for (HANDLE h : {std_out, std_err})
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_mem(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_mem.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) fail("InitializeProcThreadAttributeList");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListGuard() { ::DeleteProcThreadAttributeList(l); }
  } list_guard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    fail("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_in;
  si.StartupInfo.hStdOutput = std_out;
  si.StartupInfo.hStdError = std_err;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, r.envp ? env.data() : nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
    fail(r.program);
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies of the child's ends go now, so that the child's exit ends the streams.
  if (in) in->theirs = Handle();
  if (out) out->theirs = Handle();
  if (err) err->theirs = Handle();

  HANDLE job = make_job();
  if (job && !::AssignProcessToJobObject(job, process.h)) {
    ::CloseHandle(job);
    job = nullptr;
  }
  ::ResumeThread(thread.h);

  Spawned s;
  s.pid = static_cast<pid_t>(pi.dwProcessId);
  {
    Children& c = children();
    std::lock_guard g(c.lock);
    sweep(c);
    auto old = c.by_pid.find(s.pid);
    if (old != c.by_pid.end()) {
      // A reaped child's pid came round again while its job still runs something.
      if (old->second.job) c.left_jobs.push_back(old->second.job);
      c.by_pid.erase(old);
    }
    c.by_pid[s.pid] = Tracked{process.release(), job};
  }
  if (in) s.in.emplace(ex, in->ours.release());
  if (out) {
    s.out.emplace(ex, out->ours.release());
    s.err.emplace(ex, err->ours.release());
  }
  return s;
}

void signal_process(pid_t pid, bool group, int sig) {
  (void)sig;
  kill_process(pid, group);
}

void kill_process(pid_t pid, bool group) {
  Children& c = children();
  std::lock_guard g(c.lock);
  auto it = c.by_pid.find(pid);
  if (it == c.by_pid.end()) return;
  Tracked& e = it->second;
  if (group && e.job) ::TerminateJobObject(e.job, KILLED_CODE);
  else if (e.process) ::TerminateProcess(e.process, KILLED_CODE);
}

Reaped reap(pid_t pid, bool block) {
  HANDLE process = nullptr;
  {
    Children& c = children();
    std::lock_guard g(c.lock);
    auto it = c.by_pid.find(pid);
    if (it == c.by_pid.end() || !it->second.process) return {Reaped::gone, 0};
    process = it->second.process;
  }
  // Only the owner of the child reaps it, so the handle stays valid while it waits.
  if (::WaitForSingleObject(process, block ? INFINITE : 0) != WAIT_OBJECT_0) return {Reaped::running, 0};
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  Children& c = children();
  std::lock_guard g(c.lock);
  auto it = c.by_pid.find(pid);
  if (it != c.by_pid.end() && it->second.process == process) {
    ::CloseHandle(process);
    it->second.process = nullptr;
  }
  sweep(c);
  return {Reaped::ended, static_cast<int>(code)};
}

// An object handle on a copy of the process handle: signalled once the process ends.
struct ExitWatch::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<asio::windows::object_handle> ended;
};

ExitWatch::ExitWatch(asio::any_io_executor ex, pid_t pid) : impl_(std::make_unique<Impl>()) {
  impl_->ex = ex;
  Children& c = children();
  std::lock_guard g(c.lock);
  auto it = c.by_pid.find(pid);
  HANDLE copy = nullptr;
  if (it != c.by_pid.end() && it->second.process &&
      ::DuplicateHandle(::GetCurrentProcess(), it->second.process, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE,
                        0))
    impl_->ended = std::make_shared<asio::windows::object_handle>(ex, copy);
}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

asio::awaitable<void> ExitWatch::changed() {
  Impl& im = *impl_;
  if (!im.ended) {
    asio::steady_timer t(im.ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    co_return;
  }
  // The wait on an object handle takes no cancellation of its own: a cancellation of this
  // coroutine cancels the handle's wait instead, which only this watch makes.
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([ended = im.ended](asio::cancellation_type) {
      boost::system::error_code ignored;
      ended->cancel(ignored);
    });
  }
  boost::system::error_code ec;
  co_await im.ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (slot.is_connected()) slot.clear();
  if (ec) throw boost::system::system_error(ec);
}

struct SocketWatch::Impl {};

SocketWatch::SocketWatch(asio::any_io_executor, int) {
  throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                          "WinHTTP hands no socket over to watch");
}
SocketWatch::~SocketWatch() = default;
void SocketWatch::wait(bool, std::function<void(boost::system::error_code)>) {}

}  // namespace orvantis::platform
