#include "tests/api/support.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/api/request.h"
#include "tests/support/support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace orvantis::apitest {
namespace {

#if !defined(_WIN32)
// A machine behind a proxy must still reach the loopback servers of the tests.
[[maybe_unused]] const bool loopback_without_proxy = [] {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(name);
    std::string v = old && *old ? std::string(old) + ",127.0.0.1,localhost" : "127.0.0.1,localhost";
    setenv(name, v.c_str(), 1);
  }
  return true;
}();
#else

// The Windows build runs under Wine, which starts the host's own programs: the test
// control plane is the Linux build's, started through the host's shell, which notes
// its process id for the stop and writes its output to a file both sides can read.
std::filesystem::path host_testcp() {
  if (const char* p = std::getenv("ORVANTIS_TESTCP"); p && *p) return p;
  return ORVANTIS_HOST_TESTCP;
}

// The host's name of a file of ours; empty when the system is not Wine.
std::string host_path(const std::filesystem::path& p) {
  using ToUnix = char* (*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return {};
  char* unix_name = to_unix(p.wstring().c_str());
  if (!unix_name) return {};
  std::string out = unix_name;
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Runs `script` (kept free of double quotes and backslashes) with the host's /bin/sh,
// without waiting for it.
void host_sh(const std::string& script) {
  // One argument after -c, quoted the way the command line is split into arguments.
  std::string arg = "\"";
  std::size_t slashes = 0;
  for (char c : script) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    arg.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    arg += c;
  }
  arg.append(slashes * 2, '\\');
  arg += '"';
  std::wstring line = L"Z:\\bin\\sh -c " + widen(arg);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start the host's shell (error " + std::to_string(GetLastError()) + ")");
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
}

#endif

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = std::filesystem::temp_directory_path() / ("orvantis-api-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = path_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

TestCP::TestCP(std::vector<std::string> args) { start(std::move(args)); }

TestCP TestCP::with_script(const Json& turns, std::vector<std::string> args) {
  TestCP cp{Unstarted{}};
  cp.dir_.emplace();
  std::filesystem::path file = cp.dir_->write("script.json", dump_line(turns));
#if defined(_WIN32)
  args.insert(args.begin(), {"--script", host_path(file)});
#else
  args.insert(args.begin(), {"--script", file.string()});
#endif
  cp.start(std::move(args));
  return cp;
}

TestCP::TestCP(TestCP&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)), port_(o.port_),
      url_(std::move(o.url_)), first_line_(std::move(o.first_line_)), dir_(std::move(o.dir_)) {
  o.dir_.reset();
}


#if defined(_WIN32)
void TestCP::start(std::vector<std::string> args) {
  if (!dir_) dir_.emplace();
  std::string dir = host_path(dir_->path());
  if (dir.empty()) throw std::runtime_error("the test control plane is a host program, reachable only under Wine");
  std::string script = "echo $$ > " + sh_quote(dir + "/testcp.pid") + "; exec timeout 900 " +
                       sh_quote(host_testcp().string()) + " --port 0";
  for (const std::string& a : args) script += " " + sh_quote(a);
  script += " > " + sh_quote(dir + "/testcp.out") + " 2>&1\n";
  // The command goes by file: Wine's passing of a command line to a host program
  // does not keep every quote.
  dir_->write("testcp.sh", script);
  host_sh("exec /bin/sh " + sh_quote(dir + "/testcp.sh"));

  // The first line names the port; give a slow start 20 s to print it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string line;
  while (line.empty()) {
    std::ifstream out(dir_->path() / "testcp.out");
    std::string all((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (std::size_t nl = all.find('\n'); nl != std::string::npos) line = all.substr(0, nl);
    else if (std::chrono::steady_clock::now() > until) throw std::runtime_error("orvantis-testcp printed nothing: " + all);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (line.find("http") == std::string::npos) throw std::runtime_error("orvantis-testcp ended: " + line);
  // The shell noted its id before it became the control plane.
  std::ifstream(dir_->path() / "testcp.pid") >> pid_;
  first_line_ = line;
  url_ = line.substr(line.find("http"));
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

TestCP::~TestCP() {
  if (pid_ <= 0) return;
  try {
    host_sh("kill " + std::to_string(pid_));
  } catch (const std::exception&) {
  }
}

#else
void TestCP::start(std::vector<std::string> args) {
  std::string program = orvantis::testing::bin_dir() + "/orvantis-testcp";
  args.insert(args.begin(), {program, "--port", "0", "--die-with-parent"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);

  // The first line names the port; give a slow (sanitizer) build 20 s to print it.
  std::string line;
  char c;
  pollfd p{out_fd_, POLLIN, 0};
  while (line.empty() || line.back() != '\n') {
    if (poll(&p, 1, 20000) <= 0) throw std::runtime_error("orvantis-testcp printed nothing");
    if (read(out_fd_, &c, 1) != 1) throw std::runtime_error("orvantis-testcp ended: " + line);
    line += c;
  }
  line.pop_back();
  first_line_ = line;
  url_ = line.substr(line.find("http"));
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
  close(out_fd_);
  out_fd_ = -1;
}

TestCP::~TestCP() {
  if (out_fd_ >= 0) close(out_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

#endif

Json TestCP::requests(const std::string& query) const {
  return api::json_request(url_ + "/_test/requests" + query, "", "GET", std::nullopt, api::Duration(20000));
}

std::string TestCP::register_account(const std::string& email, const std::string& password) const {
  Json reply = api::json_request(url_ + "/api/auth/register", "", "POST", Json{{"email", email}, {"password", password}});
  return reply.at("token").get<std::string>();
}

int closed_port() {
  // Bind a port and close it again: nothing listens there for the next moments.
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool under_wine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

}  // namespace orvantis::apitest
