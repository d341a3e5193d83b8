// Test support for orvantis-server: the real scripted upstream (orvantis-upstream)
// and the real server (orvantis-server), each started as a child process with a
// configuration of the test's own in a temporary folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/support.h"

namespace orvantis::servertest {

using orvantis::testing::Proc;
using orvantis::testing::TempDir;

struct Upstream {
  explicit Upstream(const Json& script = Json::array(), std::vector<std::string> extra = {});
  // {"requests": [...], "client_closed": N}
  Json requests(const std::string& query = "") const;
  void script(const Json& turns) const;
  std::string url;   // base URL for the server's configuration (".../v1")
  int port = 0;
  TempDir dir;
  std::optional<Proc> proc;
};

struct CliResult {
  int status = 0;
  std::string out;   // standard output and standard error together
};

struct Server {
  // `config` is merged over a test configuration (free port, SQLite in the temp folder,
  // the upstream's URL, fast time-outs).
  explicit Server(const std::string& upstream_url, const Json& config = Json::object(), bool start = true);
  // Runs `orvantis-server --config FILE args...`.
  CliResult cli(const std::vector<std::string>& args, const std::string& stdin_text = "") const;
  // Mints one code worth `credits` and returns it.
  std::string mint(long long credits) const;
  std::string url;
  int port = 0;
  TempDir dir;
  std::string config_file;
  std::optional<Proc> proc;
};

std::string server_bin();

}  // namespace orvantis::servertest
