#include "tests/api/support.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <fstream>
#include <stdexcept>

#include "agent/api/request.h"

extern char** environ;

namespace orvantis::apitest {
namespace {

// A machine behind a proxy must still reach the loopback servers of the tests.
[[maybe_unused]] const bool loopback_without_proxy = [] {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(name);
    std::string v = old && *old ? std::string(old) + ",127.0.0.1,localhost" : "127.0.0.1,localhost";
    setenv(name, v.c_str(), 1);
  }
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvantis-api-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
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
  args.insert(args.begin(), {"--script", file.string()});
  cp.start(std::move(args));
  return cp;
}

TestCP::TestCP(TestCP&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)), port_(o.port_),
      url_(std::move(o.url_)), first_line_(std::move(o.first_line_)), dir_(std::move(o.dir_)) {
  o.dir_.reset();
}

void TestCP::start(std::vector<std::string> args) {
  std::string program = ORVANTIS_BIN_DIR "/orvantis-testcp";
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

Json TestCP::requests(const std::string& query) const {
  return api::json_request(url_ + "/_test/requests" + query, "", "GET", std::nullopt, api::Duration(20000));
}

std::string TestCP::register_account(const std::string& email, const std::string& password) const {
  Json reply = api::json_request(url_ + "/api/auth/register", "", "POST", Json{{"email", email}, {"password", password}});
  return reply.at("token").get<std::string>();
}

int closed_port() {
  // Bind a port and close it again: nothing listens there for the next moments.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace orvantis::apitest
