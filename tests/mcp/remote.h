// Remote servers for the MCP tests: a child that says where it listens, the scripted
// HTTP server of testkit/ with the record of what it received, a free port, and the
// mcp.json entry of a remote server.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "loop.h"

namespace orvantis::mcp::testing {

inline const std::string HTTP_FAKE = ORVANTIS_SOURCE_DIR "/testkit/mcp/http_server.mjs";
inline const std::string EVERYTHING =
    ORVANTIS_SOURCE_DIR "/e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A child started with `argv` whose first output line (on `fd` 1 or 2) says it listens;
// killed at the end.
struct Child {
  int pid = -1;
  std::string first_line;
  Child(std::vector<std::string> argv, int fd, std::vector<std::string> env = {}) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], fd);
      ::close(p[0]);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    FILE* in = ::fdopen(p[0], "r");
    char buf[512];
    // Skips lines until the one that names the port (server-everything logs first).
    while (std::fgets(buf, sizeof buf, in)) {
      first_line = buf;
      if (first_line.find("listening") != std::string::npos) break;
    }
    // The pipe stays open (never read again) so the server's later logging cannot fail.
    (void)in;
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// The scripted HTTP server in the given mode, with any further flags; `url` is its
// address.
struct HttpFake : Child {
  std::string url;
  explicit HttpFake(const std::string& mode, std::vector<std::string> flags = {})
      : Child(argv(mode, std::move(flags)), 1) {
    std::size_t at = first_line.find("listening on ");
    url = at == std::string::npos ? "" : text::trim(first_line.substr(at + 13)) + "/mcp";
  }
  // Every request the server received, as it recorded them.
  Json log() const {
    std::string base = url.substr(0, url.rfind('/'));
    std::string cmd = "curl -sk " + base + "/_log";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return Json::parse(out);
  }
  // The entries of `log()` with the given method.
  std::vector<Json> logged(const std::string& method) const {
    std::vector<Json> out;
    for (const Json& r : log())
      if (r["method"] == method) out.push_back(r);
    return out;
  }

 private:
  static std::vector<std::string> argv(const std::string& mode, std::vector<std::string> flags) {
    std::vector<std::string> a = {node(), HTTP_FAKE, "--mode", mode};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }
};

using orvantis::testing::free_port;

inline Json remote(const std::string& url, double timeout = 20, Json headers = Json::object()) {
  Json e = {{"url", url}, {"timeout", timeout}};
  if (!headers.empty()) e["headers"] = headers;
  return e;
}

}  // namespace orvantis::mcp::testing
