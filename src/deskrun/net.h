// Network helpers of the launcher: the listen address chosen by ORVANTIS_HOST, a guess
// of this computer's address in the local network (for showing to a phone), the
// per-platform data folder, and a way to serve one HTTP application on a public and an
// administration port from one background thread.
//
// The launcher itself does not use them (the bridge always listens on 127.0.0.1 alone);
// they are the module's kit for running an application beyond loopback. The address
// functions are plain blocking calls on the caller's thread that may wait up to the
// probe's limit (5 s) for `ifconfig` / `ipconfig`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace orvantis::deskrun {

// ---- listen address -------------------------------------------------------------

// $ORVANTIS_HOST trimmed; "127.0.0.1" when unset or blank.
std::string bind_host();
// bind_host() is neither "127.0.0.1" nor "localhost".
bool is_lan_mode();

// ---- local-network address guess ------------------------------------------------

// Where the address guess looks. The defaults are the real system; tests point the
// probe at loopback and the programs at scripts of their own.
struct AddressProbe {
  // The UDP "connect" only makes the system pick the outgoing interface; nothing is
  // sent. Any routed address outside the private ranges serves.
  std::string probe_host = "8.8.8.8";
  int probe_port = 80;
  std::vector<std::string> ifconfig = {"ifconfig"};
  std::vector<std::string> ipconfig = {"ipconfig"};
  std::chrono::milliseconds limit{5000};
};

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16, judged by the first two of exactly
// four dot-separated parts (the last two are not examined).
bool _is_private_ipv4(std::string_view text);

// Rank of a network interface for the guess, lower first: "en" + digits is that
// number; tunnel, point-to-point, peer-to-peer and bridge interfaces 90; others 50.
int _interface_rank(std::string_view name);

// The "inet " addresses of `ifconfig` output, sorted by their interface's rank
// (stable: equal ranks keep the output's order).
std::vector<std::string> _ifconfig_addresses(std::string_view output);

// The first private address on an "IPv4" / "IP Address" line of `ipconfig` output,
// or "" when there is none.
std::string _ipconfig_address(std::string_view output);

// Windows: the single address `_lan_ip_windows` gives. Elsewhere: the probe's local
// address (when the system has a route), then the `ifconfig` addresses by rank.
std::vector<std::string> _candidates(const AddressProbe& probe = {});

// The private address from `ipconfig`, else "127.0.0.1".
std::string _lan_ip_windows(const AddressProbe& probe = {});

// The first private candidate; else what the host name resolves to; else "127.0.0.1".
std::string lan_ip(const AddressProbe& probe = {});

// ---- data folder ----------------------------------------------------------------

// %APPDATA%\Orvantis, ~/Library/Application Support/Orvantis or
// ~/.local/share/Orvantis; created with its parents. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir();

// ---- serving ----------------------------------------------------------------------

// One server of `serve_both`: where it listens, how much it logs, and whose
// X-Forwarded-For / X-Forwarded-Proto headers it believes.
struct ServerConfig {
  std::string host;
  int port = 0;
  bool access_log = false;                    // one line per request; else warnings and errors
  bool proxy_headers = false;                 // never on 127.0.0.1
  std::vector<std::string> trusted_proxies;   // peers whose forwarded headers count
};

// What an application reports for one server it started.
struct Listening {
  int port = 0;                 // the bound port (useful when 0 was asked for)
  std::function<void()> stop;   // stops accepting and closes; called on the server loop
};

// An HTTP application as the serving helpers see it: it starts one server for the
// config on the given loop — binding at once and throwing when it cannot — and honours
// the config's logging and forwarded-header settings (`forwarded_client` applies the
// latter). The server has ended when its work on the loop has run out.
using HttpApp = std::function<Listening(boost::asio::io_context&, const ServerConfig&)>;

struct Serving;

// The caller's handle on one server. Thread-safe.
class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  const ServerConfig& config() const { return config_; }
  // The bound port once the server thread has started it; 0 before, or when it failed.
  int port() const;
  // Stops the server; one not started yet is stopped right after it starts.
  void stop();

 private:
  friend Serving serve_both(HttpApp, const std::string&, int, int, std::vector<std::string>);
  ServerConfig config_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct Serving {
  // The server thread. It runs until every server has ended; join it after stopping
  // the servers, or detach it (destroying it while joinable ends the process).
  std::thread thread;
  std::vector<std::shared_ptr<Server>> servers;  // public first
};

// The application on host:port, logging each request, plus — when `admin_port` is not
// 0 — the same application on 127.0.0.1:admin_port whatever `host` is, logging
// warnings and errors only. Forwarded headers are believed only on a public server
// whose host is not exactly "127.0.0.1", and only from `trusted_proxies` (none unless
// given). Returns at once; the servers are started on the server thread, which prints
// "服务退出：{kind}: {error}" when serving fails (a port that cannot be bound).
Serving serve_both(HttpApp app, const std::string& host, int port, int admin_port = 0,
                   std::vector<std::string> trusted_proxies = {});

// serve_both without an administration server.
Serving serve_in_thread(HttpApp app, int port, const std::string& host = "127.0.0.1");

// The client address and scheme of one request as a server with `config` sees them:
// the peer and the connection's scheme, unless the config believes forwarded headers
// and the peer is a trusted proxy. Then the client is the right-most X-Forwarded-For
// entry that is not itself a trusted proxy, and the scheme X-Forwarded-Proto's.
struct ClientInfo {
  std::string address;
  std::string scheme;
};
ClientInfo forwarded_client(const ServerConfig& config, const std::string& peer, const std::string& scheme,
                            std::string_view x_forwarded_for, std::string_view x_forwarded_proto);

}  // namespace orvantis::deskrun
