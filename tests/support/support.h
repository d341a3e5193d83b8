// Helpers shared by the integration tests: a temporary home, a plain HTTP/1.1 client
// over a real socket, and the real `orvantis` / `orvantis-testcp` programs started as
// child processes with their own HOME and ORVANTIS_HOME.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::testing {

namespace stdfs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  stdfs::path path_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// One request with Connection: close. `headers` are sent as given; Host defaults to
// 127.0.0.1:port unless given. Chunked replies are decoded. Throws std::runtime_error
// when the connection fails.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body = "",
               std::vector<std::pair<std::string, std::string>> headers = {});

// An event stream read as it arrives: POSTs `body` and hands out the JSON of each
// "data: " block. Closing it (or destroying it) drops the connection.
class EventReader {
 public:
  EventReader(int port, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers);
  ~EventReader();
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // The next event; nullopt at the end of the stream or when `limit` passes.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every event until the end of the stream.
  std::vector<std::string> rest(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void close();

 private:
  bool fill(std::chrono::milliseconds limit);
  struct Conn;
  std::unique_ptr<Conn> conn_;
  int status_ = 0;
  std::string head_;
  std::string raw_;      // undecoded chunked body bytes
  std::string decoded_;  // body bytes not yet handed out
  bool chunked_ = false;
  bool eof_ = false;
};

// A port that was free a moment ago.
int free_port();

// Writes into `dir` a test CA (ca.pem, ca.key), one server key (server.key) and two
// certificates signed by the CA with it: local.pem for 127.0.0.1 and localhost,
// elsewhere.pem for elsewhere.example. False when openssl failed.
bool make_test_certificates(const stdfs::path& dir);

// True once a TCP connection to 127.0.0.1:port succeeds within the limit.
bool wait_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program started with extra environment, its output captured into a file.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
       const stdfs::path& output_file);
  ~Proc();  // SIGKILL and reap when still running
  int pid() const { return pid_; }
  // Sends a signal and waits for the exit; the exit code, or minus the signal.
  int stop(int sig);
  // Waits up to `limit` for the exit; nullopt when still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string output() const;
  // Waits until the output contains `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int code_ = 0;
  stdfs::path out_;
};

// The running test control plane (orvantis-testcp) with its base URL.
struct TestControlPlane {
  explicit TestControlPlane(std::vector<std::string> extra_args = {});
  std::string url;
  int port = 0;
  TempDir dir;
  std::optional<Proc> proc;
};

// The real app, started headless with a temporary HOME and ORVANTIS_HOME.
struct AppOptions {
  std::vector<std::pair<std::string, std::string>> env;
  // Members written into config.json before the start (merged over what is there);
  // `bridge_port` is always set to the chosen port.
  std::string config_json = "{}";
  // Folder that holds home/ and orvantis/; a fresh temporary one when empty. Given, it
  // is kept, so a second App can start on the same files.
  stdfs::path root;
  int port = 0;
  // The program to start; bin_dir()/orvantis when empty.
  stdfs::path program;
};

struct App {
  explicit App(AppOptions opts = {});
  std::optional<TempDir> owned;
  stdfs::path root;
  int port = 0;
  std::string token;  // read from config.json once the app is up
  std::optional<Proc> proc;
  stdfs::path orvantis_home() const { return root / "orvantis"; }
  stdfs::path user_home() const { return root / "home"; }
  stdfs::path log_file() const { return root / "home/.local/state/Orvantis/logs/assistant.log"; }
  // Requests with the local token.
  HttpReply get(const std::string& target) const;
  HttpReply post(const std::string& target, const std::string& json_body) const;
};

std::string bin_dir();

// True while the process exists and has not yet ended (a zombie, which only waits for
// its parent, counts as ended).
bool alive(int pid);
#if !defined(_WIN32)
// True when a process whose command line holds `marker` (and that is not the shell
// running it) is alive; zombies count as gone.
bool process_alive(const std::string& marker);
#endif
// True when the process has ended. A killed process may need a moment to be scheduled
// and die, so this waits for that, up to a bound far above what it ever takes.
bool ends(int pid);
// Kills the process at once; nothing when it is already gone.
void end_process(int pid);

// Sets (or, with null, removes) an environment variable of this process; on Windows
// an empty value removes it too.
void set_env(const char* name, const char* value);

}  // namespace orvantis::testing
