#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/json.h"

extern char** environ;

namespace orvantis::testing {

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
  path_ = stdfs::temp_directory_path() / ("orvantis-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  stdfs::create_directories(path_);
  path_ = stdfs::canonical(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

namespace {

int connect_to(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers) {
  int s = connect_to(port);
  if (s < 0) throw std::runtime_error("connect failed");
  bool has_host = false;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < req.size()) {
    ssize_t n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  HttpReply r;
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no reply head: " + raw);
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers[lower(line.substr(0, colon))] = v;
  }
  std::string rest = raw.substr(head_end + 4);
  r.body = lower(r.header("transfer-encoding")) == "chunked" ? dechunk(rest) : rest;
  return r;
}

EventReader::EventReader(int port, const std::string& target, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  fd_ = connect_to(port);
  if (fd_ < 0) throw std::runtime_error("connect failed");
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  while (head_.empty()) {
    std::size_t end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      status_ = std::stoi(head_.substr(9, 3));
      chunked_ = lower(head_).find("transfer-encoding: chunked") != std::string::npos;
      break;
    }
    if (!fill(std::chrono::seconds(20))) throw std::runtime_error("no reply head");
  }
  if (!chunked_) {
    decoded_ = raw_;
    raw_.clear();
  }
}

EventReader::~EventReader() { close(); }

void EventReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool EventReader::fill(std::chrono::milliseconds limit) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  std::string& into = (head_.empty() || chunked_) ? raw_ : decoded_;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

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
        if (raw_.size() < eol + 2 + len + 2) break;
        decoded_ += raw_.substr(eol + 2, len);
        raw_.erase(0, eol + 2 + len + 2);
      }
    }
    std::size_t end = decoded_.find("\n\n");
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
  while (auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    out.push_back(*e);
  return out;
}

bool make_test_certificates(const stdfs::path& dir) {
  std::string script =
      "set -e; cd '" + dir.string() + "'\n"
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

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

bool wait_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = connect_to(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Proc::Proc(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
           const stdfs::path& output_file)
    : out_(output_file) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (auto& [k, v] : env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(kv);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Proc::~Proc() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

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

bool Proc::wait_output(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TestControlPlane::TestControlPlane(std::vector<std::string> extra_args) {
  std::vector<std::string> argv = {bin_dir() + "/orvantis-testcp", "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc.emplace(argv, std::vector<std::pair<std::string, std::string>>{}, dir / "testcp.log");
  if (!proc->wait_output("listening on ")) throw std::runtime_error("testcp did not start: " + proc->output());
  std::string out = proc->output();
  std::size_t at = out.find("listening on ") + 13;
  url = out.substr(at, out.find('\n', at) - at);
  port = std::stoi(url.substr(url.rfind(':') + 1));
}

App::App(AppOptions opts) {
  if (opts.root.empty()) {
    owned.emplace();
    root = owned->path();
  } else {
    root = opts.root;
  }
  port = opts.port ? opts.port : free_port();
  stdfs::create_directories(user_home());
  stdfs::create_directories(orvantis_home());
  Json cfg = Json::object();
  {
    std::ifstream in(orvantis_home() / "config.json");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (auto old = parse_json(ss.str()); old && old->is_object()) cfg = *old;
  }
  Json extra = Json::parse(opts.config_json);
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  cfg["bridge_port"] = port;
  std::ofstream(orvantis_home() / "config.json") << dump_file(cfg);

  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", user_home().string()},
      {"ORVANTIS_HOME", orvantis_home().string()},
      {"ORVANTIS_HEADLESS", "1"},
      {"SHELL", "/bin/sh"},
  };
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  stdfs::path program = opts.program.empty() ? stdfs::path(bin_dir()) / "orvantis" : opts.program;
  proc.emplace(std::vector<std::string>{program.string()}, env, root / "app.out");
  if (!proc->wait_output("[无头模式] 服务运行中")) throw std::runtime_error("app did not start: " + proc->output());
  std::string out = proc->output();
  std::size_t at = out.find("已启动：http://127.0.0.1:");
  if (at != std::string::npos) port = std::stoi(out.substr(at + std::string("已启动：http://127.0.0.1:").size()));
  std::ifstream in(orvantis_home() / "config.json");
  std::ostringstream ss;
  ss << in.rdbuf();
  token = Json::parse(ss.str()).value("bridge_token", "");
}

HttpReply App::get(const std::string& target) const { return http(port, "GET", target, "", {{"X-Local-Token", token}}); }

HttpReply App::post(const std::string& target, const std::string& json_body) const {
  return http(port, "POST", target, json_body, {{"X-Local-Token", token}, {"Content-Type", "application/json"}});
}

}  // namespace orvantis::testing
