/*
 * Supports starting the program: console output is copied to a log, a local port is picked and
 * probed, the preset server address is looked up, and errors are shown to the user.
 * `setup_logging` swaps the buffers of std::cout and std::cerr for two `Tee` objects that stay for
 * the rest of the process. The other helpers hold no state; those that wait on a connection or a
 * child process run their own io_context and block the calling thread until it is done.
 */
#include "deskrun/launch.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fmt/chrono.h>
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

namespace orvantis::deskrun {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const bool IS_WINDOWS = platform::IS_WINDOWS;
const bool IS_MAC = platform::IS_MAC;

namespace {

// The stream buffer that replaces std::cout's and std::cerr's. Unbuffered: every
// write goes to the log file at once, under one lock shared by both streams.
class Tee : public std::streambuf {
 public:
  // A negative `previous_fd` means there is no console to copy to. The mutex is held by reference
  // and must outlive the buffer.
  Tee(int log_fd, int previous_fd, std::mutex& lock) : log_fd_(log_fd), prev_fd_(previous_fd), lock_(lock) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Held across both writes, so output from the two streams cannot mix within one call. `n` is
    // returned even if a write failed; a smaller count would put the stream in a failed state and
    // silence later output.
    std::lock_guard g(lock_);
    write_all(log_fd_, s, static_cast<std::size_t>(n));
    if (prev_fd_ >= 0) write_all(prev_fd_, s, static_cast<std::size_t>(n));
    return n;
  }
  int overflow(int c) override {
    // An eof argument carries no character; `not_eof` reports success. With no put area set,
    // single characters arrive here and go through `xsputn` for its lock.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }
  int sync() override { return 0; }

 private:
  static void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
      // A write may accept only part of the data, so the loop carries on from where it stopped.
      auto w = ::write(fd, s, static_cast<unsigned>(n));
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

// True when a TCP connection to `target` is made within `limit`.
bool connects(const tcp::endpoint& target, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  // Preset to an error so that a connect still pending when `run_for` gives up counts as a
  // failure; only the handler can clear it.
  boost::system::error_code result = asio::error::would_block;
  socket.async_connect(target, [&result](const boost::system::error_code& e) { result = e; });
  io.run_for(limit);
  return !result;
}

stdfs::path exe_dir() {
  stdfs::path dir = fs::executable_dir();
  return dir.empty() ? stdfs::current_path() : dir;
}

// Backslashes are escaped as well as quotes; otherwise a text ending in a backslash would escape
// the closing quote. The text a"b becomes "a\"b".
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
    std::string base = platform::get_env("LOCALAPPDATA").value_or("");
    dir = (base.empty() ? fs::user_home() : fs::u8path(base)) / APP_NAME / "Logs";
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
  // Must precede opening the log: a new descriptor takes the lowest free number, so in a process
  // started without standard streams the log could land on 0, 1 or 2.
  platform::fill_standard_descriptors();
  stdfs::path path = log_path(name);
  int fd = platform::open_log_file(path);
  if (fd < 0) throw stdfs::filesystem_error("cannot open log", path, std::error_code(errno, std::generic_category()));

  // Written straight to the descriptor before the tee is installed, so the banner appears in the
  // log but not on the console.
  std::string banner = fmt::format("\n\n===== {:%Y-%m-%d %H:%M:%S} 启动 =====\n", fmt::localtime(std::time(nullptr)));
  auto ignored = ::write(fd, banner.data(), static_cast<unsigned>(banner.size()));
  (void)ignored;

  // Keep copies of the console streams (when the process has them) for the tee.
  // Never destroyed: std::cout and std::cerr are flushed at exit, after function
  // statics are gone, and must still find their buffers.
  static Tee& out = *new Tee(fd, platform::copy_console(1), lock);
  static Tee& err = *new Tee(fd, platform::copy_console(2), lock);
  // Swapping a stream's buffer is not synchronised with threads that print, so this belongs before
  // any such thread starts.
  std::cout.rdbuf(&out);
  std::cerr.rdbuf(&err);
  return path;
}

int pick_port(int preferred, int tries) {
  asio::io_context io;
  // With preferred = 8000 and tries = 40 this covers 8000 to 8039. Each probe closes when it
  // leaves scope, which frees the port for the caller but does not reserve it.
  for (int port = preferred; port < preferred + tries; ++port) {
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    if (ec) continue;
    // Only where it means "a port left in TIME_WAIT may be taken again": on Windows the
    // same option lets a socket share a port another program is listening on.
    if constexpr (!platform::IS_WINDOWS) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (!ec) return port;
  }
  return preferred;
}

bool port_ready(int port, double limit_seconds, const std::string& host) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit_seconds));
  boost::system::error_code ec;
  // Names other than "localhost" are not resolved: anything but a dotted IPv4 address returns
  // false at once, without waiting.
  auto address = asio::ip::make_address_v4(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return false;
  tcp::endpoint target(address, static_cast<unsigned short>(port));
  // The deadline is checked only between rounds of up to 400 ms connecting and 250 ms sleeping, so
  // a call can overrun its limit by about 0.65 s. A limit of zero makes no attempt.
  while (clock::now() < deadline) {
    if (connects(target, std::chrono::milliseconds(400))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string preset_default_server(const std::vector<stdfs::path>& candidates) {
  for (const stdfs::path& c : candidates) {
    std::error_code ec;
    // The error_code form keeps a missing or unreachable candidate from throwing; like an
    // unreadable or blank file, it just passes the turn to the next.
    if (!stdfs::is_regular_file(c, ec)) continue;
    auto content = fs::read_file(c);
    if (!content) continue;
    std::string v = text::trim(*content);
    if (!v.empty()) return v;
  }
  return text::trim(platform::get_env("ORVANTIS_DEFAULT_SERVER").value_or(""));
}

std::string preset_default_server() {
  // The packager places default_server.txt in the resource folder (Contents/Resources
  // of a macOS bundle, share/orvantis beside an installed binary), else beside the program.
  stdfs::path dir = exe_dir();
  // Both are siblings of the program's folder: Contents/MacOS leads to Contents/Resources, and
  // /usr/bin to /usr/share/orvantis.
  stdfs::path resources = IS_MAC ? dir.parent_path() / "Resources" : dir.parent_path() / "share" / "orvantis";
  return preset_default_server({resources / "default_server.txt", dir / "default_server.txt"});
}

std::string alert_script(const std::string& title, const std::string& message) {
  std::string shown = message;
  for (char& c : shown)
    if (c == '"') c = '\'';
  // Cut before `mac_literal` adds its escapes, so the cut cannot separate a backslash from the
  // character it protects, and escapes do not use up the 900.
  shown = text::first_chars(shown, 900);
  return fmt::format("display alert {} message {} as critical", mac_literal(title), mac_literal(shown));
}

std::string message_box_text(const std::string& message) { return text::first_chars(message, 1200); }

std::string _osascript(const std::string& script, double limit_seconds) {
  boost::asio::io_context io;
  std::string result;
  process::Spec spec;
  spec.argv = {"osascript", "-e", script};
  // Whole milliseconds, the rest dropped: 1.5 becomes 1500.
  auto limit = std::chrono::milliseconds(static_cast<long long>(limit_seconds * 1000));
  boost::asio::co_spawn(io, process::run(spec, limit), [&](std::exception_ptr e, process::Outcome o) {
    if (!e && !o.timed_out) result = text::trim(text::decode_lossy(o.out));
  });
  // Blocks until the coroutine and its completion handler have finished, which keeps the locals
  // captured by reference alive for as long as they are used.
  io.run();
  return result;
}

// Tries the platform's box first, then AppleScript on macOS, then a printed line. The macOS path
// waits for osascript, by default up to 120 seconds, and ignores its result.
void alert(const std::string& title, const std::string& message) {
  if (platform::show_error_box(title, message_box_text(message))) return;
  if (IS_MAC) {
    _osascript(alert_script(title, message));
    return;
  }
  log::print(fmt::format("[{}] {}", title, message));
}

bool headless() {
  // An unset variable compares unequal to "1", and so do "true" and "1 " with a trailing space.
  return platform::get_env("ORVANTIS_HEADLESS") == "1";
}

}  // namespace orvantis::deskrun
