/*
 * Gives the tests what they need to start programs and talk to them: temporary folders, ports,
 * child processes, HTTP requests and a reader for event streams. Starting the app ties these
 * together: it chooses a root folder and a port, merges and writes config.json, spawns the program
 * with its output going to a file, and polls that file for the ready line. Port and token are then
 * read back for later requests. Programs still running are killed and reaped when their objects
 * are destroyed. http() opens a connection per request, while EventReader keeps one open and hands
 * out events as they arrive.
 */
#include "support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this; Proc copies the parent's variables from it.
extern char** environ;
#else
#include <stdlib.h>
#include <windows.h>
#endif

namespace orvantis::testing {

// The environment variable wins over the path compiled in, so the same test binary can be pointed
// at other programs without a rebuild. The current folder is the last resort.
std::string bin_dir() {
  if (const char* d = std::getenv("ORVANTIS_TEST_BIN_DIR")) return d;
#ifdef ORVANTIS_BIN_DIR
  return ORVANTIS_BIN_DIR;
#else
  return ".";
#endif
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = stdfs::temp_directory_path() / ("orvantis-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  stdfs::create_directories(path_);
  // canonical needs an existing path, so it comes after the creation. It removes links from the
  // path (the system's temporary folder may itself be one), so that the path compares equal to
  // what a program reports as its own folder.
  path_ = stdfs::canonical(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code, remove_all reports failure without throwing, which a destructor must not
  // do; a folder that cannot be deleted is left behind.
  stdfs::remove_all(path_, ec);
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected socket to 127.0.0.1:port; false when nothing accepts there.
bool connect_to(tcp::socket& s, int port) {
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  return !ec;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins the data of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five
// bytes are taken from 3, and pos becomes 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A
// body cut off early gives the part that arrived; a size line that does not start with a hex
// number makes stoul throw.
std::string dechunk(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += raw.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

}  // namespace

// The socket refers to the context, so ctx must be declared first: it is then built before the
// socket and destroyed after it.
struct EventReader::Conn {
  asio::io_context ctx;
  tcp::socket socket{ctx};
};

// Sends one request and blocks until the server closes the connection, which the Connection: close
// header asks for; there is no time limit. It throws when nothing accepts on the port or when the
// reply has no complete head.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  if (!connect_to(s, port)) throw std::runtime_error("connect failed");
  bool has_host = false;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) {
    // A Host given by the caller takes the place of the default, so a test can send a foreign one
    // without the header appearing twice.
    if (lower(k) == "host") has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  boost::system::error_code ec;
  // A write error is not treated as final, since a server may answer and close before it has taken
  // the whole body. The read below overwrites ec and collects whatever reply there is.
  asio::write(s, asio::buffer(req), ec);
  std::string raw;
  char buf[65536];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // The normal end of the reply also arrives as an error (end of file), so an error simply ends
    // the reading and what came so far is parsed.
    if (ec || n == 0) break;
    raw.append(buf, n);
  }
  s.close(ec);
  HttpReply r;
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no reply head: " + raw);
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Names are stored in lower case, which is why lookups such as transfer-encoding below use
    // that form. A header that is repeated keeps its last value.
    r.headers[lower(line.substr(0, colon))] = v;
  }
  std::string rest = raw.substr(head_end + 4);
  r.body = lower(r.header("transfer-encoding")) == "chunked" ? dechunk(rest) : rest;
  return r;
}

// Sends the POST and returns as soon as the reply head is complete, leaving the connection open.
// Bytes of the body that came along with the head stay in raw_.
EventReader::EventReader(int port, const std::string& target, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  conn_ = std::make_unique<Conn>();
  if (!connect_to(conn_->socket, port)) throw std::runtime_error("connect failed");
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  boost::system::error_code ec;
  asio::write(conn_->socket, asio::buffer(req), ec);
  while (head_.empty()) {
    std::size_t end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      status_ = std::stoi(head_.substr(9, 3));
      chunked_ = lower(head_).find("transfer-encoding: chunked") != std::string::npos;
      break;
    }
    // The 20 seconds apply to a single read, not to the head as a whole. An early end of the
    // connection ends up here too.
    if (!fill(std::chrono::seconds(20))) throw std::runtime_error("no reply head");
  }
  if (!chunked_) {
    // Without chunking the bytes need no decoding, so what followed the head moves straight to the
    // buffer that next() searches. From here on fill() appends there as well.
    decoded_ = raw_;
    raw_.clear();
  }
}

EventReader::~EventReader() { close(); }

// Destroys the socket, which drops the connection while the server may still be sending. Repeated
// calls do nothing, and fill() returns false from then on.
void EventReader::close() { conn_.reset(); }

// Performs one read of at most `limit` and returns true only when bytes were added. False means a
// time-out, the end of the stream or a closed reader; eof_ tells the end apart from a time-out,
// after which reading can go on.
bool EventReader::fill(std::chrono::milliseconds limit) {
  if (!conn_ || eof_) return false;
  char buf[65536];
  bool done = false;
  boost::system::error_code ec;
  std::size_t n = 0;
  // The handler and the read refer to locals of this call, so the function may not return before
  // the handler has run. That is why a read that timed out is cancelled and then run to completion
  // below.
  conn_->socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t got) {
    done = true;
    ec = e;
    n = got;
  });
  // A context that has run out of work stays stopped, and run_for would return at once without
  // this.
  conn_->ctx.restart();
  conn_->ctx.run_for(limit);
  if (!done) {
    // Nothing came in time: end the read (bytes it may still have taken are kept).
    conn_->socket.cancel(ec);
    conn_->ctx.restart();
    conn_->ctx.run();
    if (n == 0) return false;
  } else if (ec || n == 0) {
    eof_ = true;
    return false;
  }
  // Until the head has been split off, everything belongs in raw_; afterwards only chunked data
  // still needs the detour through it.
  std::string& into = (head_.empty() || chunked_) ? raw_ : decoded_;
  into.append(buf, n);
  return true;
}

// Returns the next event, taking turns between decoding what is buffered and reading more.
// Buffered events are looked for before the deadline is tested, so a limit of zero or less still
// delivers an event that has already arrived. An unfinished event at the end of the stream or at
// the deadline gives nullopt.
std::optional<std::string> EventReader::next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (chunked_) {
      for (;;) {
        std::size_t eol = raw_.find("\r\n");
        if (eol == std::string::npos) break;
        std::size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
        if (len == 0) {
          eof_ = true;
          raw_.clear();
          break;
        }
        // Waits for the whole chunk with its closing line end: "5\r\nhel" has 6 of the 1 + 2 + 5 +
        // 2 = 10 bytes needed, so it stays in raw_ until more has been read.
        if (raw_.size() < eol + 2 + len + 2) break;
        if (raw_.compare(eol + 2 + len, 2, "\r\n") != 0) throw std::runtime_error("chunk without its line end");
        decoded_ += raw_.substr(eol + 2, len);
        raw_.erase(0, eol + 2 + len + 2);
      }
    }
    std::size_t end = decoded_.find("\n\n");
    // A blank line ends an event. "data: " is six characters long and is dropped from the front; a
    // block that starts in another way, such as a comment, is returned whole.
    if (end != std::string::npos) {
      std::string block = decoded_.substr(0, end);
      decoded_.erase(0, end + 2);
      if (block.rfind("data: ", 0) == 0) return block.substr(6);
      return block;
    }
    auto now = std::chrono::steady_clock::now();
    if (eof_ || now >= deadline) return std::nullopt;
    fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

std::vector<std::string> EventReader::rest(std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A single deadline covers the whole collection, so each call gets the time that remains. A
  // negative remainder still drains events that are already decoded.
  while (auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    out.push_back(*e);
  return out;
}

bool make_test_certificates(const stdfs::path& dir) {
  std::string script =
      "set -e; cd '" + fs::utf8(dir) + "'\n"
      "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
      "key ca.key; key server.key\n"
      "openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj '/CN=Orvantis Test CA' "
      "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
      "sign() {\n"
      "  openssl req -new -key server.key -out \"$1.csr\" -subj \"/CN=$1\"\n"
      "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' \"$2\" > \"$1.ext\"\n"
      "  openssl x509 -req -in \"$1.csr\" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "    -extfile \"$1.ext\" -out \"$1.pem\" 2>/dev/null\n"
      "}\n"
      "sign local 'IP:127.0.0.1,DNS:localhost'\n"
      "sign elsewhere 'DNS:elsewhere.example'\n";
  return std::system(script.c_str()) == 0;
}

// A port below the range the system hands out for port 0, so that nothing else that
// starts meanwhile (another test's server on port 0) is given it before the program it
// is meant for binds it.
int free_port() {
  static std::mutex held;
  static std::mt19937 pick{std::random_device{}()};
  // The generator is shared by all callers and is not safe to use from several threads at once.
  std::lock_guard<std::mutex> lock(held);
  asio::io_context ctx;
  for (int tries = 0; tries < 200; ++tries) {
    int port = std::uniform_int_distribution<int>(20000, 32000)(pick);
    // Binding is enough to find out whether the port is taken. The acceptor is destroyed on return
    // and frees the port again, so the caller's program can bind it.
    tcp::acceptor a(ctx);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (!ec) return port;
  }
  // After 200 taken ports the system chooses one instead; this constructor throws if even that
  // fails.
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

bool wait_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt starts with a new socket, so nothing carries over from a refused connection.
    asio::io_context ctx;
    tcp::socket s(ctx);
    if (connect_to(s, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The started programs (the app, the test control plane) exist only in the POSIX
// build; the Windows suites do not start them.
#if !defined(_WIN32)
Proc::Proc(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
           const stdfs::path& output_file)
    : out_(output_file) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: replacing HOME must not drop a variable whose name merely
    // begins with HOME. Replaced entries are left out because the child could otherwise find the
    // old value first.
    for (auto& [k, v] : env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(kv);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers lead into the strings of vars and argv, so neither vector may change between
  // here and the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, fs::utf8(out_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after descriptor 1 has been opened on the file. Both streams then share one file
  // position, so errors and normal output follow each other instead of overwriting.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the thread that starts it. Clearing the mask makes sure
  // that a signal blocked in the test process still reaches the program through stop().
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
  int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  pid_ = pid;
  // Throwing from the constructor means that ~Proc does not run, so no signal goes to a pid that
  // belongs to no child.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Proc::~Proc() {
  // Once the child has been reaped the system may give its pid to another process, so it must not
  // be signalled any more. Otherwise waiting after the kill keeps a zombie from staying behind.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls for the end of the child and gives nullopt if it is still running at the limit. The code
// is kept, so later calls return it at once. Death by a signal is reported as a negative number:
// SIGKILL gives -9.
std::optional<int> Proc::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

int Proc::stop(int sig) {
  if (!reaped_) ::kill(pid_, sig);
  auto code = wait_exit(std::chrono::seconds(10));
  // A program that ignores the signal for ten seconds is killed, and the caller then sees -9
  // instead of an exit code.
  if (!code) {
    ::kill(pid_, SIGKILL);
    code = wait_exit(std::chrono::seconds(10));
  }
  return *code;
}

std::string Proc::output() const {
  std::ifstream in(out_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Searches the whole output from the start at each poll, so text printed before the call also
// counts. To wait for a second occurrence, callers need some other mark.
bool Proc::wait_output(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TestControlPlane::TestControlPlane(std::vector<std::string> extra_args) {
  // Port 0 lets the system choose, so the real address has to be taken from the log.
  std::vector<std::string> argv = {bin_dir() + "/orvantis-testcp", "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc.emplace(argv, std::vector<std::pair<std::string, std::string>>{}, dir / "testcp.log");
  if (!proc->wait_output("listening on ")) throw std::runtime_error("testcp did not start: " + proc->output());
  std::string out = proc->output();
  // "listening on " is 13 characters long. The address runs from there to the end of the line, and
  // the port is what follows its last colon.
  std::size_t at = out.find("listening on ") + 13;
  url = out.substr(at, out.find('\n', at) - at);
  port = std::stoi(url.substr(url.rfind(':') + 1));
}

App::App(AppOptions opts) {
  // A root given by the caller is not owned and outlives this object, so a second App can be
  // started on the same data. Otherwise the folder is deleted together with the App.
  if (opts.root.empty()) {
    owned.emplace();
    root = owned->path();
  } else {
    root = opts.root;
  }
  port = opts.port ? opts.port : free_port();
  stdfs::create_directories(user_home());
  stdfs::create_directories(orvantis_home());
  // Settings already in the root are kept as the base, then the options go over them, and the port
  // comes last so that neither can change it. A missing or unreadable file leaves the empty
  // object.
  Json cfg = Json::object();
  {
    std::ifstream in(orvantis_home() / "config.json");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (auto old = parse_json(ss.str()); old && old->is_object()) cfg = *old;
  }
  Json extra = Json::parse(opts.config_json);
  // Replaces whole top-level values: a nested object in config_json takes the place of the old one
  // and is not merged with it.
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  cfg["bridge_port"] = port;
  std::ofstream(orvantis_home() / "config.json") << dump_file(cfg);

  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", fs::utf8(user_home())},
      {"ORVANTIS_HOME", fs::utf8(orvantis_home())},
      {"ORVANTIS_HEADLESS", "1"},
      {"SHELL", "/bin/sh"},
  };
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  stdfs::path program = opts.program.empty() ? stdfs::path(bin_dir()) / "orvantis" : opts.program;
  proc.emplace(std::vector<std::string>{fs::utf8(program)}, env, root / "app.out");
  if (!proc->wait_output("[无头模式] 服务运行中")) throw std::runtime_error("app did not start: " + proc->output());
  std::string out = proc->output();
  std::size_t at = out.find("已启动：http://127.0.0.1:");
  // The port printed by the app replaces the requested one, in case they differ; stoi stops at the
  // first character after the digits. Without that line in the output the requested port stands.
  if (at != std::string::npos) port = std::stoi(out.substr(at + std::string("已启动：http://127.0.0.1:").size()));
  // The file is read again now that the app is running, so a token that the app itself has put
  // there is picked up. get() and post() send it with their requests.
  std::ifstream in(orvantis_home() / "config.json");
  std::ostringstream ss;
  ss << in.rdbuf();
  token = Json::parse(ss.str()).value("bridge_token", "");
}

#endif

HttpReply App::get(const std::string& target) const { return http(port, "GET", target, "", {{"X-Local-Token", token}}); }

HttpReply App::post(const std::string& target, const std::string& json_body) const {
  return http(port, "POST", target, json_body, {{"X-Local-Token", token}, {"Content-Type", "application/json"}});
}

}  // namespace orvantis::testing

namespace orvantis::testing {

#if defined(_WIN32)
bool alive(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // A process handle is signalled when the process ends, so a wait of zero that times out means it
  // is still running. Opening alone proves nothing, since an ended process can be opened while
  // somebody holds a handle to it.
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

void end_process(int pid) {
  if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}
#else
// A killed process whose parent is gone may stay a zombie until the system reaps it.
// The state letter follows the last ')' of /proc/<pid>/stat: the name before it may
// hold anything, a newline included.
bool alive(int pid) {
  // A pid that is gone has no such file; the text is then empty, no bracket is found and the
  // answer is false. In "42 (a) b) S 1" the last bracket is followed by a space and then the
  // state, hence close + 2.
  std::string all = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// Returns before the process is gone; ends() waits for that.
void end_process(int pid) { ::kill(pid, SIGKILL); }

bool process_alive(const std::string& marker) {
  std::error_code ec;
  // Processes come and go during the scan. With the error code, a failed step ends the loop
  // instead of throwing.
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = fs::read_file(it->path() / "cmdline").value_or("");
    // The arguments are separated by NUL characters; turning those into spaces lets a marker span
    // several arguments.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    // Shells started with options, such as sh -c, carry the text of their command and would match
    // the marker without being the program looked for.
    if (cmdline.find(marker) == std::string::npos || cmdline.find("sh -") != std::string::npos) continue;
    if (alive(std::stoi(pid))) return true;
  }
  return false;
}
#endif

bool ends(int pid) {
  // Waits for about 5 seconds (1000 times 5 ms) at least before giving up, and returns as soon as
  // the process has ended.
  for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !alive(pid);
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  // An empty value removes the variable on Windows, so null and "" do the same here, while on
  // POSIX "" leaves it set but empty.
  _putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

}  // namespace orvantis::testing
