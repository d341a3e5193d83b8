// The listen address, the local-network address guess and the data folder.
//
// The guess collects candidates best first: the address the system would send from
// (a UDP socket "connected" to a public address — nothing is sent, the system only
// picks the outgoing interface), then every "inet " address that `ifconfig` lists,
// ordered so that wired/Wi-Fi interfaces (en0, en1 …) come before the rest and
// tunnels, VPNs and bridges come last. The first private address wins; virtual
// interfaces of proxy programs (198.18.0.1 and the like) are not private and so are
// never chosen.
#include "deskrun/net.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "deskrun/launch.h"
#include "platform/platform.h"

namespace orvantis::deskrun {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of decimal digits as a number; INT_MAX when it is too large to matter.
int whole(std::string_view digits) {
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() ? value : INT_MAX;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  }
  return out;
}

// Runs a program to its end within `limit`; its output decoded as UTF-8 (invalid
// bytes replaced), or nothing when it cannot be started or runs out of time.
std::optional<std::string> program_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  std::optional<std::string> result;
  process::Spec spec;
  spec.argv = argv;
  boost::asio::co_spawn(io, process::run(spec, limit), [&](std::exception_ptr e, process::Outcome o) {
    if (!e && !o.timed_out) result = text::decode_lossy(o.out);
  });
  io.run();
  return result;
}

// The local address of a UDP socket connected to the probe target; nothing is sent.
std::optional<std::string> probe_address(const AddressProbe& probe) {
  boost::system::error_code ec;
  auto target = asio::ip::make_address_v4(probe.probe_host, ec);
  if (ec) return std::nullopt;
  asio::io_context io;
  udp::socket socket(io);
  socket.open(udp::v4(), ec);
  if (!ec) socket.connect(udp::endpoint(target, static_cast<unsigned short>(probe.probe_port)), ec);
  udp::endpoint local = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address().to_string();
}

// What this computer's own name resolves to, or nothing.
std::optional<std::string> host_name_address() {
  boost::system::error_code ec;
  std::string name = asio::ip::host_name(ec);
  if (ec) return std::nullopt;
  asio::io_context io;
  udp::resolver resolver(io);
  auto found = resolver.resolve(udp::v4(), name, "", ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint().address().to_string();
}

}  // namespace

std::string bind_host() {
  std::string host = text::trim(platform::get_env("ORVANTIS_HOST").value_or(""));
  return host.empty() ? "127.0.0.1" : host;
}

bool is_lan_mode() {
  std::string host = bind_host();
  return host != "127.0.0.1" && host != "localhost";
}

bool _is_private_ipv4(std::string_view address) {
  std::vector<std::string> parts = text::split(address, '.');
  if (parts.size() != 4 || !all_digits(parts[0]) || !all_digits(parts[1])) return false;
  int a = whole(parts[0]);
  int b = whole(parts[1]);
  return a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

int _interface_rank(std::string_view name) {
  if (name.starts_with("en") && all_digits(name.substr(2))) return whole(name.substr(2));
  for (std::string_view p : {"utun", "tun", "ppp", "awdl", "llw", "bridge"})
    if (name.starts_with(p)) return 90;
  return 50;
}

std::vector<std::string> _ifconfig_addresses(std::string_view output) {
  struct Found {
    int rank;
    std::string address;
  };
  std::vector<Found> found;
  int rank = _interface_rank("");
  for (std::string_view line : lines(output)) {
    if (!line.empty() && !is_space(line.front())) rank = _interface_rank(line.substr(0, line.find(':')));
    std::string_view trimmed = text::trim_view(line);
    if (!trimmed.starts_with("inet ")) continue;
    std::vector<std::string_view> w = words(trimmed);
    if (w.size() >= 2) found.push_back({rank, std::string(w[1])});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.rank < y.rank; });
  std::vector<std::string> out;
  for (Found& f : found) out.push_back(std::move(f.address));
  return out;
}

std::string _ipconfig_address(std::string_view output) {
  for (std::string_view line : lines(output)) {
    if (line.find("IPv4") == std::string_view::npos && line.find("IP Address") == std::string_view::npos) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = text::trim_view(line.substr(colon + 1));
    value = text::trim_view(value.substr(0, value.find('(')));
    if (_is_private_ipv4(value)) return std::string(value);
  }
  return "";
}

std::string _lan_ip_windows(const AddressProbe& probe) {
  std::optional<std::string> out = program_output(probe.ipconfig, probe.limit);
  std::string address = out ? _ipconfig_address(*out) : "";
  return address.empty() ? "127.0.0.1" : address;
}

std::vector<std::string> _candidates(const AddressProbe& probe) {
  if (IS_WINDOWS) return {_lan_ip_windows(probe)};
  std::vector<std::string> list;
  if (std::optional<std::string> probed = probe_address(probe)) list.push_back(*probed);
  std::optional<std::string> out = program_output(probe.ifconfig, probe.limit);
  if (!out) return list;
  for (std::string& a : _ifconfig_addresses(*out)) list.push_back(std::move(a));
  return list;
}

std::string lan_ip(const AddressProbe& probe) {
  for (const std::string& c : _candidates(probe))
    if (_is_private_ipv4(c)) return c;
  return host_name_address().value_or("127.0.0.1");
}

std::filesystem::path data_dir() {
  std::filesystem::path dir;
  if (IS_WINDOWS) {
    std::string base = platform::get_env("APPDATA").value_or("");
    dir = (base.empty() ? fs::user_home() : fs::u8path(base)) / APP_NAME;
  } else if (IS_MAC) {
    dir = fs::user_home() / "Library" / "Application Support" / APP_NAME;
  } else {
    dir = fs::user_home() / ".local" / "share" / APP_NAME;
  }
  fs::create_dirs(dir);
  return dir;
}

}  // namespace orvantis::deskrun
