#include "deskrun/launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvantis::deskrun {

const bool IS_WINDOWS = platform::IS_WINDOWS;
const bool IS_MAC = platform::IS_MAC;

namespace {

// The stream buffer that replaces std::cout's and std::cerr's. Unbuffered: every
// write goes to the log file at once, under one lock shared by both streams.
class Tee : public std::streambuf {
 public:
  Tee(int log_fd, int previous_fd, std::mutex& lock) : log_fd_(log_fd), prev_fd_(previous_fd), lock_(lock) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard g(lock_);
    write_all(log_fd_, s, static_cast<std::size_t>(n));
    if (prev_fd_ >= 0) write_all(prev_fd_, s, static_cast<std::size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  int sync() override { return 0; }

 private:
  static void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // a failing side is ignored
      }
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int log_fd_;
  int prev_fd_;
  std::mutex& lock_;
};

// A desktop launcher may start us with standard output and error closed. The log file
// would then take descriptor 1 or 2 and, kept as the "console" as well, receive every
// line twice; a socket or pipe opened later would become a child's output. The gaps
// are filled with /dev/null first.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

stdfs::path exe_dir() {
  stdfs::path dir = fs::executable_dir();
  return dir.empty() ? stdfs::current_path() : dir;
}

std::string mac_literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

stdfs::path log_path(std::string_view name) {
  stdfs::path dir;
  if (IS_WINDOWS) {
    const char* base = std::getenv("LOCALAPPDATA");
    dir = (base && *base ? stdfs::path(base) : fs::user_home()) / APP_NAME / "Logs";
  } else if (IS_MAC) {
    dir = fs::user_home() / "Library" / "Logs" / APP_NAME;
  } else {
    dir = fs::user_home() / ".local" / "state" / APP_NAME / "logs";
  }
  fs::create_dirs(dir);
  return dir / (std::string(name) + ".log");
}

stdfs::path setup_logging(std::string_view name) {
  static std::mutex lock;
  fill_standard_descriptors();
  stdfs::path path = log_path(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw stdfs::filesystem_error("cannot open log", path, std::error_code(errno, std::generic_category()));

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string banner = fmt::format("\n\n===== {} 启动 =====\n", stamp);
  ssize_t ignored = ::write(fd, banner.data(), banner.size());
  (void)ignored;

  // Keep copies of the console streams (when the process has them) for the tee.
  auto previous = [](int std_fd) { return ::fcntl(std_fd, F_GETFD) == -1 ? -1 : ::fcntl(std_fd, F_DUPFD_CLOEXEC, 3); };
  // Never destroyed: std::cout and std::cerr are flushed at exit, after function
  // statics are gone, and must still find their buffers.
  static Tee& out = *new Tee(fd, previous(1), lock);
  static Tee& err = *new Tee(fd, previous(2), lock);
  std::cout.rdbuf(&out);
  std::cerr.rdbuf(&err);
  return path;
}

int pick_port(int preferred, int tries) {
  for (int port = preferred; port < preferred + tries; ++port) {
    int s = platform::open_socket(AF_INET, SOCK_STREAM);
    if (s < 0) continue;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(s);
    if (rc == 0) return port;
  }
  return preferred;
}

bool port_ready(int port, double limit_seconds, const std::string& host) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit_seconds));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) return false;
  while (clock::now() < deadline) {
    int s = platform::open_socket(AF_INET, SOCK_STREAM, true);
    if (s >= 0) {
      bool ok = false;
      int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0) {
        ok = true;
      } else if (errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 400) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
          ok = err == 0;
        }
      }
      ::close(s);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string preset_default_server(const std::vector<stdfs::path>& candidates) {
  for (const stdfs::path& c : candidates) {
    std::error_code ec;
    if (!stdfs::is_regular_file(c, ec)) continue;
    auto content = fs::read_file(c);
    if (!content) continue;
    std::string v = text::trim(*content);
    if (!v.empty()) return v;
  }
  const char* env = std::getenv("ORVANTIS_DEFAULT_SERVER");
  return env ? text::trim(env) : "";
}

std::string preset_default_server() {
  // The packager places default_server.txt in the resource folder (Contents/Resources
  // of a macOS bundle, share/orvantis beside an installed binary), else beside the program.
  stdfs::path dir = exe_dir();
  stdfs::path resources = IS_MAC ? dir.parent_path() / "Resources" : dir.parent_path() / "share" / "orvantis";
  return preset_default_server({resources / "default_server.txt", dir / "default_server.txt"});
}

std::string alert_script(const std::string& title, const std::string& message) {
  std::string shown = message;
  for (char& c : shown)
    if (c == '"') c = '\'';
  shown = text::first_chars(shown, 900);
  return fmt::format("display alert {} message {} as critical", mac_literal(title), mac_literal(shown));
}

std::string message_box_text(const std::string& message) { return text::first_chars(message, 1200); }

std::string _osascript(const std::string& script, double limit_seconds) {
  boost::asio::io_context io;
  std::string result;
  process::Spec spec;
  spec.argv = {"osascript", "-e", script};
  auto limit = std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000));
  boost::asio::co_spawn(io, process::run(spec, limit), [&](std::exception_ptr e, process::Outcome o) {
    if (!e && !o.timed_out) result = text::trim(text::decode_lossy(o.out));
  });
  io.run();
  return result;
}

void alert(const std::string& title, const std::string& message) {
#ifdef _WIN32
  auto wide = [](const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
  };
  if (MessageBoxW(nullptr, wide(message_box_text(message)).c_str(), wide(title).c_str(), 16) != 0) return;
  log::print(fmt::format("[{}] {}", title, message));
#else
  if (IS_MAC) {
    _osascript(alert_script(title, message));
    return;
  }
  log::print(fmt::format("[{}] {}", title, message));
#endif
}

bool headless() {
  const char* v = std::getenv("ORVANTIS_HEADLESS");
  return v && std::string_view(v) == "1";
}

}  // namespace orvantis::deskrun
