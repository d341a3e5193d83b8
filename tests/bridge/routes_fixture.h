// The real bridge started in this process on a free port, with a temporary HOME and
// ORVANTIS_HOME, for the route tests. Requests go over real sockets; anything that
// touches the bridge's state from the test runs on the bridge's loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/api/api.h"
#include "agent/bridge/bridge.h"
#include "common/json.h"
#include "support.h"

namespace orvantis::bridge {

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    // OpenSSL (under the control-plane client and the archive writer) is set up here on
    // the main thread, before the worker pool exists, so that at exit the pool's threads
    // end first and free their per-thread state before OpenSSL's own clean-up runs;
    // set up first on a pool thread, that state would be reported as leaked.
    api::trust_report();
    stdfs::create_directories(home());
    stdfs::create_directories(ws());
    setenv("HOME", home().c_str(), 1);
    setenv("ORVANTIS_HOME", orv().c_str(), 1);
    for (const char* v : {"ORVANTIS_SERVER", "ORVANTIS_TOKEN", "ORVANTIS_DEFAULT_SERVER", "ORVANTIS_ALLOW_ORIGIN"})
      unsetenv(v);
  }
  ~RoutesTest() override {
    if (bridge) {
      asio::post(io, [this] { bridge->stop(); });
      io.stop();
      loop.join();
    }
    unsetenv("ORVANTIS_HOME");
  }

  stdfs::path home() const { return tmp.path() / "home"; }
  stdfs::path orv() const { return tmp.path() / "orv"; }
  stdfs::path ws() const { return tmp.path() / "ws"; }

  // Writes config.json (merged over what is there) before the start.
  void configure(const Json& members) {
    Json cfg = read_json(orv() / "config.json").value_or(Json::object());
    for (auto it = members.begin(); it != members.end(); ++it) cfg[it.key()] = it.value();
    write(orv() / "config.json", dump_file(cfg));
  }

  // Starts the bridge; without `workspace` it starts in the test's own folder.
  void start(ServeOptions opts = {}) {
    port = testing::free_port();
    opts.port = port;
    opts.open_browser = false;
    if (!opts.workspace) opts.workspace = ws().string();
    std::promise<std::shared_ptr<Bridge>> ready;
    asio::co_spawn(io, bridge::start(opts), [&](std::exception_ptr e, std::shared_ptr<Bridge> b) {
      if (e) ready.set_exception(e);
      else ready.set_value(b);
    });
    loop = std::thread([this] { io.run(); });
    bridge = ready.get_future().get();
    token = bridge->token;
  }

  // Runs `fn` on the bridge's loop and gives its result.
  template <class F>
  auto on_loop(F fn) {
    std::promise<decltype(fn())> p;
    asio::post(io, [&] { p.set_value(fn()); });
    return p.get_future().get();
  }
  stdfs::path state_workspace() {
    return on_loop([this] { return bridge->state.workspace; });
  }

  testing::HttpReply get(const std::string& target) {
    return testing::http(port, "GET", target, "", {{"X-Local-Token", token}});
  }
  testing::HttpReply post(const std::string& target, const std::string& body = "") {
    return testing::http(port, "POST", target, body, {{"X-Local-Token", token}, {"Content-Type", "application/json"}});
  }
  testing::HttpReply post(const std::string& target, const Json& body) { return post(target, dump_line(body)); }

  static Json body(const testing::HttpReply& r) {
    auto v = parse_json(r.body);
    return v ? *v : Json();
  }
  static std::string detail(const testing::HttpReply& r) {
    Json b = body(r);
    return b.is_object() && b.contains("detail") && b["detail"].is_string() ? b["detail"].get<std::string>() : "";
  }

  static void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::optional<Json> read_json(const stdfs::path& p) {
    if (!stdfs::exists(p)) return std::nullopt;
    return parse_json(read(p));
  }
  Json config_file() { return read_json(orv() / "config.json").value_or(Json::object()); }

  testing::TempDir tmp;
  asio::io_context io;
  std::thread loop;
  std::shared_ptr<Bridge> bridge;
  int port = 0;
  std::string token;
};

}  // namespace orvantis::bridge
